#include "logging/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/result.hpp"

namespace {

using namespace corvane::logging;

// 2026-12-22T02:04:05.006Z
constexpr std::int64_t kInstant = 1797905045006;

// Runs a test in a fixed local time zone and restores the previous one afterwards.
class LocalZone {
 public:
  // Copies the old value, because the pointer from getenv may stop being valid once the variable
  // is set again. An unset variable leaves saved_ empty, and the destructor then removes TZ again.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Set(tz);
  }
  ~LocalZone() { Set(saved_ ? saved_->c_str() : nullptr); }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Changes the environment of the whole process, so the zone should be in place before a logger's
  // thread starts and stay until it has ended. The tzset call makes the C library read the new
  // value. On Windows an empty string removes the variable.
  static void Set(const char* tz) {
#if defined(_WIN32)
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  std::optional<std::string> saved_;
};

std::int64_t atInstant() { return kInstant; }

TEST(Logger, WritesTimeLevelMessageAndAttributesInOrder) {
  // In POSIX notation the sign is reversed: CET-1 lies one hour east of UTC and prints as +01:00.
  const LocalZone zone("CET-1");
  const corvane::Error err("open corvane.json: permission denied");
  // The message text depends on the platform, so the expected line takes it from ec.
  const boost::system::error_code ec = make_error_code(boost::system::errc::connection_refused);
  std::string written;
  {
    // The inner block destroys the logger before written is read. The warning is written at once,
    // but the debug record after it may still be queued until then.
    Logger log(
        Level::Debug, [&](std::string_view lines) { written += lines; }, atInstant);
    log.info("wrote a starter config", {{"path", "corvane.json"}});
    // Values are quoted only where needed: :25565 and -2 stay bare, while blanks, an empty string
    // or an invalid byte bring quotes.
    log.error("listen", {{"addr", ":25565"}, {"err", err}, {"servers", -2}});
    log.warn("dial", {{"err", ec}, {"host", ""}, {"remote", "a\xFF"}});
    log.debug("x");
  }
  EXPECT_EQ(written,
            "time=2026-12-22T03:04:05.006+01:00 level=INFO msg=\"wrote a starter config\" path=corvane.json\n"
            "time=2026-12-22T03:04:05.006+01:00 level=ERROR msg=listen addr=:25565 "
            "err=\"open corvane.json: permission denied\" servers=-2\n"
            "time=2026-12-22T03:04:05.006+01:00 level=WARN msg=dial err=\"" +
                ec.message() +
                "\" host=\"\" remote=\"a\\xff\"\n"
                "time=2026-12-22T03:04:05.006+01:00 level=DEBUG msg=x\n");
}

TEST(FormatRfc3339Millis, WritesTheZoneOffsetOrZ) {
  {
    const LocalZone zone("UTC0");
    EXPECT_EQ(FormatRfc3339Millis(kInstant), "2026-12-22T02:04:05.006Z");
    // One millisecond before the epoch must round down to second -1 with 999 milliseconds, not
    // towards zero.
    EXPECT_EQ(FormatRfc3339Millis(-1), "1969-12-31T23:59:59.999Z");
  }
  {
    const LocalZone zone("NST3:30");  // 3 h 30 min west of UTC
    // 02:04 less 3 h 30 min falls on the day before, so the date has to change with the time.
    EXPECT_EQ(FormatRfc3339Millis(kInstant), "2026-12-21T22:34:05.006-03:30");
  }
}

TEST(FormatDefaultRecord, WritesDateTimeLevelAndTheMessageUnquoted) {
  const LocalZone zone("CET-1");
  const corvane::Error err("open .env: permission denied");
  EXPECT_EQ(FormatDefaultRecord(kInstant, Level::Error, "reading env file", {{"err", err}}),
            "2026/12/22 03:04:05 ERROR reading env file err=\"open .env: permission denied\"\n");
}

// There is no clock to pass in here, so the regular expression checks only the shape of the time.
TEST(LogDefault, WritesOneWholeLineToTheWriter) {
  std::vector<std::string> lines;
  LogDefault(Level::Error, "reading env file", {{"err", "x y"}}, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR reading env file err="x y"\n)")))
      << lines[0];
}

TEST(Logger, DropsRecordsBelowTheMinimumLevel) {
  for (const Level minimum : {Level::Debug, Level::Info}) {
    std::vector<std::string> levels;
    Logger logger(minimum, [&](std::string_view lines) {
      for (auto at = lines.find("level="); at != std::string_view::npos; at = lines.find("level=", at)) {
        at += 6;
        levels.emplace_back(lines.substr(at, lines.find(' ', at) - at));
      }
    });
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    logger.flush();
    const std::vector<std::string> want = minimum == Level::Debug
                                              ? std::vector<std::string>{"DEBUG", "INFO", "WARN", "ERROR"}
                                              : std::vector<std::string>{"INFO", "WARN", "ERROR"};
    EXPECT_EQ(levels, want);
    EXPECT_EQ(logger.enabled(Level::Debug), minimum == Level::Debug);
  }
}

TEST(Logger, WritesWholeLinesFromManyThreads) {
  // The writer appends to one plain string: two writer calls at once would be a data
  // race and would tear or interleave lines.
  std::string out;
  std::size_t writes = 0;
  std::optional<Logger> logger;
  logger.emplace(Level::Info, [&](std::string_view lines) {
    out.append(lines);
    ++writes;
  });
  // The regular expression below allows one digit for remote, so more than ten threads would make
  // it fail.
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) logger->info("relay ended", {{"server", "lobby"}, {"remote", t}, {"n", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  logger.reset();  // writes what is still queued

  // Batching is free to vary between one call for everything and one for each of the 1600 records.
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, std::size_t{kThreads * kRecords});
  const std::regex record(R"(time=\S+ level=INFO msg="relay ended" server=lobby remote=\d n=\d+)");
  std::size_t lines = 0;
  // Walks line by line; text without a final line feed fails the test, as that would be a torn
  // record.
  for (std::size_t start = 0; start < out.size(); ++lines) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(start, end - start), record)) << out.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kRecords});
}

// Records as the writer received them, one string per writer call.
struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;

  // The callback keeps a pointer to this object. It can run on the logger's thread or on a thread
  // that logs a warning, so calls is touched only under mu.
  LineWriter writer() {
    return [this](std::string_view lines) {
      const std::lock_guard lock(mu);
      calls.emplace_back(lines);
      changed.notify_all();
    };
  }
  // The messages written so far, in order.
  std::vector<std::string> messages() {
    const std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& call : calls) {
      // Reads up to the next blank or line feed, so this works for one-word messages, which are
      // written without quotes.
      for (std::size_t at = call.find("msg="); at != std::string::npos; at = call.find("msg=", at)) {
        at += 4;
        out.push_back(call.substr(at, call.find_first_of(" \n", at) - at));
      }
    }
    return out;
  }
};

TEST(Logger, KeepsTheOrderOfRecordsWhateverTheirLevel) {
  Calls calls;
  std::optional<Logger> logger;
  logger.emplace(Level::Debug, calls.writer());
  logger->info("a");
  logger->debug("b");
  logger->warn("c");  // queued like the others, behind them
  logger->flush();
  EXPECT_EQ(calls.messages(), (std::vector<std::string>{"a", "b", "c"}));
  logger->info("d");
  logger->flush();
  EXPECT_EQ(calls.messages(), (std::vector<std::string>{"a", "b", "c", "d"}));
  logger->info("e");
  logger->error("f");
  logger->info("g");
  logger.reset();
  EXPECT_EQ(calls.messages(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
}

TEST(Logger, WritesQueuedRecordsOnItsOwnAndManyInOneCall) {
  Calls calls;
  Logger logger(Level::Info, calls.writer());
  for (int i = 0; i < 50; ++i) logger.info("queued");
  // Declared after the logger, so it is released first; otherwise the logger's destructor could
  // wait for a mutex this thread still holds. While waiting, wait_for gives it up so that the
  // writer can add calls.
  std::unique_lock lock(calls.mu);
  // No flush: the logger's writer thread writes them a moment later.
  ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t records = 0;
    for (const auto& call : calls.calls)
      records += static_cast<std::size_t>(std::count(call.begin(), call.end(), '\n'));
    return records == 50;
  }));
  // The lock is held again here, so calls can be read. Fewer calls than records shows that queued
  // lines were joined.
  EXPECT_LT(calls.calls.size(), 50u);
}

TEST(Logger, StillWritesQueuedRecordsAfterAFlushTookTheQueue) {
  // A flush right behind an info record may write it out before the writer thread,
  // woken for it, looks at the queue; the writer must then wait to be woken again, or
  // the records after it stay queued. Each round ends with records logged after the
  // flush, and they must arrive without another.
  Calls calls;
  Logger logger(Level::Info, calls.writer());
  constexpr int kThreads = 4;
  for (std::size_t round = 1; round <= 100; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger] {
        logger.info("a");
        logger.flush();
        logger.warn("b");
        logger.info("c");
      });
    }
    for (auto& thread : threads) thread.join();
    std::unique_lock lock(calls.mu);
    ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(20),
                                       [&] {
                                         std::size_t records = 0;
                                         for (const auto& call : calls.calls)
                                           records +=
                                               static_cast<std::size_t>(std::count(call.begin(), call.end(), '\n'));
                                         return records == 3 * kThreads * round;
                                       }))
        << "round " << round;
  }
}

// A writer that waits inside its call while its gate is shut, as a write to a pipe
// whose reader has stopped does.
class GatedWriter {
 public:
  LineWriter writer() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mu_);
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      written_ += lines;
      changed_.notify_all();
    };
  }
  void setOpen(bool open) {
    const std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until a writer call is stuck at the shut gate.
  bool waitUntilStuck() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ > 0 && !open_; });
  }
  // Waits until the text written so far holds `text`.
  bool waitForText(std::string_view text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return written_.find(text) != std::string::npos; });
  }
  std::string written() {
    const std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int inside_ = 0;
  std::string written_;
};

// The records of `text`, each from its level on (without its time and line feed).
std::vector<std::string> recordsOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(line.find(" level=") + 1));
    start = end + 1;
  }
  return lines;
}

// The lines of `text` without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Logger, NeverWaitsForAStuckWriterAndReportsWhatItDropped) {
  // Each round: a record that the writer thread takes and gets stuck writing, then more
  // records of every level than the queue holds, logged by another thread, which must
  // come back while the writer is stuck. Once the gate opens, the queued records follow
  // in order, then one record counting the ones dropped in this round, written by the
  // writer thread on its own in the first round and by a flush in the second.
  enum class Drain { WriterThread, Flush };
  GatedWriter gate;
  Logger logger(Level::Debug, gate.writer());
  const std::string pad(1000, 'x');
  constexpr int kRecords = 1500;  // about 1.6 MiB of records
  constexpr Level kLevels[] = {Level::Info, Level::Warn, Level::Error, Level::Debug};
  std::uint64_t droppedBefore = 0;
  for (const Drain drain : {Drain::WriterThread, Drain::Flush}) {
    const std::string round = drain == Drain::WriterThread ? "1" : "2";
    const std::size_t from = gate.written().size();
    gate.setOpen(false);
    logger.info("stuck", {{"round", round}});
    ASSERT_TRUE(gate.waitUntilStuck()) << "round " << round;

    std::promise<void> logged;
    std::thread worker([&] {
      for (int i = 0; i < kRecords; ++i) logger.log(kLevels[i % 4], "r", {{"round", round}, {"i", i}, {"pad", pad}});
      logged.set_value();
    });
    const bool returned = logged.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate.setOpen(true);  // lets a worker held up by the writer finish, before the verdict
    worker.join();
    ASSERT_TRUE(returned) << "log waited for the stuck writer in round " << round;

    if (drain == Drain::WriterThread) {
      ASSERT_TRUE(gate.waitForText("msg=\"log lines dropped\""));
    } else {
      logger.flush();
    }
    const std::string text = gate.written().substr(from);
    const std::vector<std::string> lines = linesOf(text);
    const std::vector<std::string> records = recordsOf(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(records.front(), "level=INFO msg=stuck round=" + round);
    // The records queued before the drop, in the order they were logged.
    const std::size_t queued = lines.size() - 2;
    std::size_t queuedText = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < queued; ++i) {
      EXPECT_EQ(records[1 + i], "level=" + std::string(LevelName(kLevels[i % 4])) + " msg=r round=" + round +
                                    " i=" + std::to_string(i) + " pad=" + pad);
      queuedText += lines[1 + i].size() + 1;
      longest = std::max(longest, lines[1 + i].size() + 1);
    }
    // The queue was full when the first record was dropped, and no fuller than one
    // record more.
    EXPECT_GE(queuedText, Logger::kQueueLimit);
    EXPECT_LT(queuedText, Logger::kQueueLimit + longest);
    const std::uint64_t dropped = kRecords - queued;
    EXPECT_EQ(records.back(), "level=WARN msg=\"log lines dropped\" dropped=" + std::to_string(dropped));
    EXPECT_EQ(logger.droppedLines(), droppedBefore + dropped);
    droppedBefore = logger.droppedLines();
  }
  // With the writer free again, nothing more is dropped or reported.
  logger.info("after");
  logger.flush();
  EXPECT_EQ(recordsOf(gate.written()).back(), "level=INFO msg=after");
  EXPECT_EQ(logger.droppedLines(), droppedBefore);
}

// The instant ends in 006 ms, so adding 993 stays within its second and 994 starts the next;
// taking off 6 reaches the start of the second and 7 falls into the one before. The negative
// values test the same edge below zero, where -1000 and -1001 belong to different seconds.
TEST(AppendLogTime, AgreesWithTheFullFormatAcrossSecondsAndBeforeTheEpoch) {
  const LocalZone zone("NST3:30");
  // Each value after the first is either in the second before it (the thread's copy
  // is used) or in another one (it is made again).
  for (const std::int64_t millis :
       {kInstant, kInstant + 1, kInstant + 993, kInstant + 994, kInstant + 995, kInstant - 6, kInstant - 7,
        std::int64_t{0}, std::int64_t{-1}, std::int64_t{-999}, std::int64_t{-1000}, std::int64_t{-1001}}) {
    // Starting with text in the string shows that the time is appended and does not replace it.
    std::string line = "time=";
    AppendLogTime(line, millis);
    EXPECT_EQ(line, "time=" + FormatRfc3339Millis(millis)) << millis;
  }
}

}  // namespace
