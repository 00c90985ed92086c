/*
 * Formats log records in two layouts and passes each finished line to a writer. Logger::log
 * filters by level, formats with FormatRecord and writes under a mutex, while LogDefault formats
 * with FormatDefaultRecord and writes with neither filter nor lock. Both layouts share
 * AppendAttrs, which has each value append itself. The time comes in as Unix milliseconds, so the
 * formatting functions never read the clock themselves.
 */
#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace corvane::base {
namespace {

std::chrono::sys_time<std::chrono::milliseconds> FromUnixMillis(std::int64_t unixMillis) {
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unixMillis));
}

// Keys, messages and textual values pass through here, so that one containing special characters
// cannot be mistaken for the next key=value pair.
void AppendText(std::string& line, std::string_view text) {
  if (NeedsQuoting(text)) {
    line += Quote(text);
  } else {
    line += text;
  }
}

void AppendAttrs(std::string& line, std::initializer_list<Attr> attrs) {
  for (const Attr& attr : attrs) {
    line += ' ';
    AppendText(line, attr.key);
    line += '=';
    attr.value.appendTo(line);
  }
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void LogValue::appendTo(std::string& line) const {
  switch (kind_) {
    case Kind::Text: AppendText(line, text_); break;
    // Decimal digits and a minus sign need no quoting, so this skips AppendText.
    case Kind::Int: fmt::format_to(std::back_inserter(line), "{}", int_); break;
    case Kind::Err: AppendText(line, err_->text()); break;
    case Kind::Code: AppendText(line, code_.message()); break;
  }
}

LineWriter StderrWriter() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed per line, so that a record is not left in a buffer if the process ends abruptly.
    std::fflush(stderr);
  };
}

Logger::Logger(Level minimum, LineWriter writer) : min_(minimum), writer_(std::move(writer)) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Tested before formatting, so a suppressed record costs neither a clock reading nor a string.
  if (!enabled(level)) return;
  const std::string line = FormatRecord(NowMillis(), level, msg, attrs);
  // The lock covers the writer alone: lines do not interleave, but two threads may write theirs in
  // another order than their time stamps.
  const std::lock_guard lock(mu_);
  writer_(line);
}

void LogDefault(Level level, std::string_view msg, std::initializer_list<Attr> attrs, const LineWriter& writer) {
  writer(FormatDefaultRecord(NowMillis(), level, msg, attrs));
}

std::string FormatRecord(std::int64_t unixMillis, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += FormatRfc3339Millis(unixMillis);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  AppendAttrs(line, attrs);
  line += '\n';
  return line;
}

std::string FormatDefaultRecord(std::int64_t unixMillis, Level level, std::string_view msg,
                                std::initializer_list<Attr> attrs) {
  // floor rounds towards the past even before 1970: -1 ms falls in second -1, where a plain cast
  // would give 0.
  const auto whole = std::chrono::floor<std::chrono::seconds>(FromUnixMillis(unixMillis));
  const CivilTime t = ToCivil(whole, LocalUtcOffset(whole));
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} ", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, LevelName(level));
  // The message goes in as it is, unlike in FormatRecord, which quotes it where needed.
  line += msg;
  AppendAttrs(line, attrs);
  line += '\n';
  return line;
}

std::string FormatRfc3339Millis(std::int64_t unixMillis) {
  const auto t = FromUnixMillis(unixMillis);
  // The offset is looked up for the record's own moment, so a time on the other side of a daylight
  // saving change still gets the right one.
  return FormatRfc3339(t, LocalUtcOffset(t), Fraction::Millis);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace corvane::base
