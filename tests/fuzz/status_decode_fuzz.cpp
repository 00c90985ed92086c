// A backend's status text through DecodeStatus. Beyond not crashing: only a text the
// program's JSON reader takes whole, as an object or null, decodes, and the same text
// always gives the same facts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "health/status_decode.hpp"
#include "json/read.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "status_decode", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = corvane::health::DecodeStatus(text);
  if (!info) return 0;
  const auto json = corvane::json::ParseWhole(text);
  check(json.ok(), "decoded a text that is not JSON");
  check(json->is_object() || json->is_null(), "decoded a JSON value that is neither an object nor null");
  check(corvane::health::DecodeStatus(text) == info, "the same text decodes differently");
  return 0;
}
