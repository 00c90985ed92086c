#include "sys/process_stats.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using corvane::sys::ParseProcStat;

TEST(ParseProcStat, ReadsTheFiguresAfterTheLastParenthesis) {
  // utime 14th, stime 15th, starttime 22nd and rss 24th field, as the kernel writes them.
  constexpr std::string_view kTail =
      " S 1 1234 1234 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 9 0 987654 123456789 2048 18446744073709551615 1 1 0 0 "
      "0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // The command name, between the pid and the tail, may hold spaces and parentheses.
  for (std::string_view name : {"(corvane)", "(a b) (c)", "()", "(x) S 9 9 9)"}) {
    SCOPED_TRACE(name);
    const std::string line = "1234 " + std::string(name) + std::string(kTail);
    const std::optional<corvane::sys::ProcStat> stat = ParseProcStat(line);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->UserTicks, 250u);
    EXPECT_EQ(stat->SystemTicks, 75u);
    EXPECT_EQ(stat->StartTicks, 987654u);
    EXPECT_EQ(stat->ResidentPages, 2048u);
  }
}

TEST(ParseProcStat, RefusesLinesOfAnotherForm) {
  for (std::string_view line : {
           "",
           "1234 corvane S 1 2 3",                         // no parentheses
           "1234 (corvane) S 1 1234 1234 0 -1 4194560 1",  // cut before the figures
           "1234 (corvane) S 1 1234 1234 0 -1 4194560 100 0 0 0 x 75 0 0 20 0 9 0 987654 1 2048\n",
       }) {
    EXPECT_FALSE(ParseProcStat(line).has_value()) << line;
  }
}

}  // namespace
