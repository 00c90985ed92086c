// A configuration file's bytes through Parse. Beyond not crashing: a record Parse
// accepts is valid, and its JSON form (ToJSON, written compact and indented as a save
// writes it) parses back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "json/write.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "config", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const auto parsed = config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  check(parsed->validate().ok(), "an accepted record does not validate");

  const boost::json::value json = config::ToJSON(*parsed);
  for (const auto& text : {json::Write(json), json::WriteIndented(json) + "\n"}) {
    const auto again = config::Parse(text);
    check(again.ok(), "the written form of an accepted record is refused");
    check(*again == *parsed, "the written form parses to another record");
  }
  return 0;
}
