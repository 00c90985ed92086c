#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/result.hpp"

namespace corvane::base {
namespace {

struct LocalTime {
  int year, month, day, hour, minute, second;
  int millisecond;
  int offsetSeconds;  // east of UTC
};

bool ToLocalTm(std::time_t t, std::tm& out) {
#if defined(_WIN32)
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

LocalTime ToLocal(std::int64_t unixMillis) {
  std::int64_t seconds = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  if (!ToLocalTm(static_cast<std::time_t>(seconds), tm)) {
    // Only instants the C library cannot represent (far outside any wall clock) get
    // here; show the epoch rather than garbage.
    return {1970, 1, 1, 0, 0, 0, static_cast<int>(millis), 0};
  }
  // The zone offset is the difference between the local wall clock read as if it were
  // UTC and the instant itself; this needs no platform-specific tm fields.
  const std::int64_t wall = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) * 86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(millis), static_cast<int>(wall - seconds)};
}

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
    case Kind::Int: fmt::format_to(std::back_inserter(line), "{}", int_); break;
    case Kind::Err: AppendText(line, err_->text()); break;
    case Kind::Code: AppendText(line, code_.message()); break;
  }
}

LineWriter StderrWriter() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

Logger::Logger(Level minimum, LineWriter writer) : min_(minimum), writer_(std::move(writer)) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(level)) return;
  const std::string line = FormatRecord(NowMillis(), level, msg, attrs);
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
  const LocalTime t = ToLocal(unixMillis);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} ", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, LevelName(level));
  line += msg;
  AppendAttrs(line, attrs);
  line += '\n';
  return line;
}

std::string FormatRfc3339Millis(std::int64_t unixMillis) {
  const LocalTime t = ToLocal(unixMillis);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second, t.millisecond);
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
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
