#include "logging/log.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "core/result.hpp"
#include "logging/time.hpp"
#include "sys/platform.hpp"

namespace corvane::logging {
namespace {

std::chrono::sys_time<std::chrono::milliseconds> FromUnixMillis(std::int64_t unixMillis) {
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unixMillis));
}

void AppendText(std::string& line, std::string_view text) {
  if (core::NeedsQuoting(text)) {
    line += core::Quote(text);
  } else {
    line += text;
  }
}

void AppendAttrs(std::string& line, std::span<const Attr> attrs) {
  for (const Attr& attr : attrs) {
    line += ' ';
    AppendText(line, attr.key);
    line += '=';
    attr.value.appendTo(line);
  }
}

// Everything of a record after its time.
void AppendRecordBody(std::string& line, Level level, std::string_view msg, std::span<const Attr> attrs) {
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  AppendAttrs(line, attrs);
  line += '\n';
}

}  // namespace

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Working out the local offset takes the C library's time-zone lock, which every worker
// thread would otherwise contend for on every record; this way each thread does it once
// a second.
void AppendLogTime(std::string& line, std::int64_t unixMillis) {
  struct SecondText {
    std::int64_t second = INT64_MIN;
    std::string beforeMillis;  // "2026-12-22T03:04:05."
    std::string afterMillis;   // "+01:00" or "Z"
  };
  thread_local SecondText cached;
  std::int64_t second = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    --second;
  }
  if (second != cached.second) {
    const std::string whole = FormatRfc3339Millis(second * 1000);  // "...:05.000+01:00"
    const std::size_t point = whole.find('.');
    cached.beforeMillis = whole.substr(0, point + 1);
    cached.afterMillis = whole.substr(point + 4);
    cached.second = second;
  }
  line += cached.beforeMillis;
  const char digits[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
  line.append(digits, 3);
  line += cached.afterMillis;
}

void LogValue::appendTo(std::string& line) const {
  switch (kind_) {
    case Kind::Text:
      AppendText(line, text_);
      break;
    case Kind::Int:
      fmt::format_to(std::back_inserter(line), "{}", int_);
      break;
    case Kind::Err:
      AppendText(line, err_->text());
      break;
    case Kind::Code:
      AppendText(line, code_.message());
      break;
  }
}

LineWriter StderrWriter() {
  return [](std::string_view lines) { sys::WriteStandardError(lines); };
}

Logger::Logger(Level minimum, LineWriter writer, MillisClock clock)
    : min_(minimum), writer_(std::move(writer)), clock_(clock), writerThread_([this] { runWriter(); }) {}

Logger::~Logger() {
  {
    const core::MutexLock lock(queueMu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writerThread_.join();
  writeQueued();
}

void Logger::appendRecord(std::string& line, Level level, std::string_view msg, std::span<const Attr> attrs) const {
  line += "time=";
  AppendLogTime(line, clock_());
  AppendRecordBody(line, level, msg, attrs);
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  logAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::logAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(160);  // a "connected" record, with room to spare
  appendRecord(line, level, msg, attrs);
  bool wakeWriter = false;
  {
    const core::MutexLock lock(queueMu_);
    // The queue only shrinks when the writer takes all of it, so once a record is
    // dropped every later one is too until then, and the count's record, written after
    // the taken queue, stands where the dropped records would have.
    if (queue_.size() < kQueueLimit) {
      queue_ += line;
      wakeWriter = std::exchange(writerIdle_, false);
    } else {
      ++droppedSince_;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // While the writer gathers or writes, it is not idle and nobody wakes it: under
  // load a record costs a formatting and an append, not a system call.
  if (wakeWriter) wake_.notify_one();
}

void Logger::flush() { writeQueued(); }

void Logger::writeQueued() {
  const core::MutexLock writing(writeMu_);
  std::uint64_t dropped = 0;
  {
    const core::MutexLock lock(queueMu_);
    writing_.swap(queue_);
    dropped = std::exchange(droppedSince_, 0);
  }
  // Formatted now, so that its time is when the writer could take the queue again.
  if (dropped > 0) {
    const Attr count[] = {{"dropped", dropped}};
    appendRecord(writing_, Level::Warn, "log lines dropped", count);
  }
  if (!writing_.empty()) writer_(writing_);
  writing_.clear();
}

void Logger::runWriter() {
  for (;;) {
    {
      core::MutexLock lock(queueMu_);
      // Idle again after every wake-up that finds nothing: a flush may have written the
      // queue out between the call that woke this thread and this check.
      while (queue_.empty() && !stopping_) {
        writerIdle_ = true;
        lock.wait(wake_);
      }
      writerIdle_ = false;
      if (stopping_) return;
    }
    // A record has come: let the ones right behind it join the same write.
    std::this_thread::sleep_for(kGatherTime);
    writeQueued();
  }
}

void LogDefault(Level level, std::string_view msg, std::initializer_list<Attr> attrs, const LineWriter& writer) {
  writer(FormatDefaultRecord(NowMillis(), level, msg, attrs));
}

std::string FormatDefaultRecord(std::int64_t unixMillis, Level level, std::string_view msg,
                                std::initializer_list<Attr> attrs) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(FromUnixMillis(unixMillis));
  const CivilTime t = ToCivil(whole, LocalUtcOffset(whole));
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} ", t.year, t.month, t.day, t.hour, t.minute,
                                 t.second, LevelName(level));
  line += msg;
  AppendAttrs(line, std::span<const Attr>(attrs.begin(), attrs.size()));
  line += '\n';
  return line;
}

std::string FormatRfc3339Millis(std::int64_t unixMillis) {
  const auto t = FromUnixMillis(unixMillis);
  return FormatRfc3339(t, LocalUtcOffset(t), Fraction::Millis);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace corvane::logging
