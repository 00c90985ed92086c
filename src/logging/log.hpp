// The structured key=value text logger shared by every part of the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include <boost/system/error_code.hpp>

#include "core/mutex.hpp"

namespace corvane {
class Error;
}

namespace corvane::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value: text, an integer, or an error (written as its text). Holds
// references to the caller's values, so it lives only for the call that logs it.
class LogValue {
 public:
  LogValue(std::string_view text) : kind_(Kind::Text), text_(text) {}              // NOLINT: implicit by design
  LogValue(const std::string& text) : kind_(Kind::Text), text_(text) {}            // NOLINT
  LogValue(const char* text) : kind_(Kind::Text), text_(text) {}                   // NOLINT
  LogValue(const corvane::Error& error) : kind_(Kind::Err), err_(&error) {}        // NOLINT
  LogValue(const boost::system::error_code& ec) : kind_(Kind::Code), code_(ec) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) LogValue(I n)
      : kind_(Kind::Int), int_(static_cast<std::int64_t>(n)) {}  // NOLINT

  // Appends the value to a log line, quoted when NeedsQuoting says so.
  void appendTo(std::string& line) const;

 private:
  enum class Kind { Text, Int, Err, Code };
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  const corvane::Error* err_ = nullptr;
  boost::system::error_code code_;
};

struct Attr {
  std::string_view key;
  LogValue value;
};

// Writes one or more whole lines (each with its line feed). Never called from two
// threads at once.
using LineWriter = std::function<void(std::string_view lines)>;

// A LineWriter that writes to standard error, with one write call where it can.
LineWriter StderrWriter();

// The wall clock as milliseconds since the Unix epoch; a Logger takes another in tests.
using MillisClock = std::int64_t (*)();
std::int64_t NowMillis();

// Structured text logger. Each record is one line:
//   time=<RFC 3339 local, 3 fractional digits> level=<LEVEL> msg=<msg> key=value ...
// Records below the minimum level are dropped. Safe for use from many threads.
//
// log never waits for a write: every record, whatever its level, is queued and written
// by the logger's own thread a moment later (kGatherTime), many in one call, so that no
// connection waits for the write or for the other threads' writes, however slowly the
// writer takes them. Records keep the order in which log was called. While the queue
// holds kQueueLimit bytes or more (the writer is stuck: say standard error is a pipe
// nobody reads), further records are dropped and counted; once the writer takes the queue again
// it writes, after the records queued before the drop, one WARN "log lines dropped"
// record with dropped=N, the number dropped since the last such record. A process that
// ends without destructors calls flush first.
class Logger {
 public:
  // How long the writer thread lets queued records gather before it writes them.
  static constexpr auto kGatherTime = std::chrono::milliseconds(2);
  // Queued text past which records are dropped, so that a stalled writer costs a
  // bounded amount of memory and never holds up a caller.
  static constexpr std::size_t kQueueLimit = 1 << 20;

  explicit Logger(Level minimum, LineWriter writer = StderrWriter(), MillisClock clock = NowMillis);
  // Writes out the queue; waits for the writer as flush does.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const noexcept { return static_cast<int>(level) >= static_cast<int>(min_); }
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same with attributes chosen at run time, in their order.
  void logAttrs(Level level, std::string_view msg, std::span<const Attr> attrs);
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  // Writes every record logged before the call (and the count of dropped ones, if any)
  // before it returns, waiting for a write the writer thread has under way: for a
  // process about to end without destructors. It may block as long as the writer does,
  // so it is for the main thread at the end, never for a worker.
  void flush();

  // Records dropped since the logger was made, the queue being full; only grows. Safe
  // from any thread (the metrics page reads it).
  std::uint64_t droppedLines() const noexcept { return droppedTotal_.load(std::memory_order_relaxed); }

 private:
  void appendRecord(std::string& line, Level level, std::string_view msg, std::span<const Attr> attrs) const;
  // Takes the queue and writes it, followed by the record of what was dropped since the
  // last take.
  void writeQueued();
  void runWriter();

  Level min_;
  LineWriter writer_;
  MillisClock clock_;
  core::Mutex writeMu_;  // one writer_ call at a time, and the queue taken in order; never taken by log
  std::string writing_ GUARDED_BY(writeMu_);  // the taken queue, its room kept for reuse
  core::Mutex queueMu_;                       // never held during a writer_ call
  std::condition_variable_any wake_;
  std::string queue_ GUARDED_BY(queueMu_);
  std::uint64_t droppedSince_ GUARDED_BY(queueMu_) = 0;  // records dropped since the queue was last taken
  bool writerIdle_ GUARDED_BY(queueMu_) = false;
  bool stopping_ GUARDED_BY(queueMu_) = false;
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::thread writerThread_;
};

// The process-wide default format, used only before the configured logger exists:
//   YYYY/MM/DD hh:mm:ss LEVEL message key=value ...
// (local time, message unquoted, values quoted by the logger's rule), written to the
// given writer (standard error by default).
void LogDefault(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {},
                const LineWriter& writer = StderrWriter());

// Formats a record in the default format of LogDefault, line feed included.
std::string FormatDefaultRecord(std::int64_t unixMillis, Level level, std::string_view msg,
                                std::initializer_list<Attr> attrs);

// RFC 3339 local time with exactly three fractional digits and the zone offset
// ("Z" when the offset is zero), e.g. 2026-12-22T03:04:05.006+01:00.
std::string FormatRfc3339Millis(std::int64_t unixMillis);

// Appends FormatRfc3339Millis(unixMillis) to `line` from this thread's copy of the
// current second's text, which it works out again only when the second changes.
void AppendLogTime(std::string& line, std::int64_t unixMillis);

std::string_view LevelName(Level level);

}  // namespace corvane::logging
