// A logger that keeps its records as lines, for tests that look at what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace corvane::testing {

class LogLines {
 public:
  explicit LogLines(logging::Level minimum = logging::Level::Debug)
      : logger(minimum, [this](std::string_view lines) {
          const std::lock_guard lock(mu_);
          for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
            const std::string_view line = lines.substr(0, end);
            lines_.emplace_back(line.substr(line.find(" level=") + 1));
          }
        }) {}

  // Each record so far without its time field and line feed, as
  //   level=INFO msg="config reloaded" servers=1
  std::vector<std::string> all() {
    logger.flush();
    const std::lock_guard lock(mu_);
    return lines_;
  }
  // The same, of the records since the last call.
  std::vector<std::string> take() {
    logger.flush();
    const std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;  // the logger's own thread adds records
  std::vector<std::string> lines_;

 public:
  // Last, so that its thread stops before the lines go.
  logging::Logger logger;
};

}  // namespace corvane::testing
