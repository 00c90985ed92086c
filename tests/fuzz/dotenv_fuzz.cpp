// One env-file line through parseLine. Beyond not crashing: a line that sets something
// has a key that is not empty and holds no space or tab, and the key is text of the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "dotenv/dotenv.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "dotenv", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvane::dotenv::parseLine(line);
  if (!parsed) return 0;
  check(!parsed->key.empty(), "empty key");
  check(parsed->key.find_first_of(" \t") == std::string_view::npos, "key holds a space or a tab");
  check(line.find(parsed->key) != std::string_view::npos, "key is not text of the line");
  check(parsed->value.size() <= line.size(), "value longer than the line");
  return 0;
}
