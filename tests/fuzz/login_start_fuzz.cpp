// The bytes after a login handshake through the Login Start look. Beyond not crashing:
// a look that decides (a name or an error) decides the same for every longer input, as
// more bytes arriving must not change a connection's name; only fewer bytes than one
// look takes may leave it undecided; and a name is non-empty UTF-8 of at most 16
// characters, found as is in the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/utf8.hpp"
#include "protocol/login_start.hpp"

namespace {

namespace protocol = corvane::protocol;

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "login_start", what); }

bool sameDecision(const std::optional<corvane::Result<std::string>>& a,
                  const std::optional<corvane::Result<std::string>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->ok() != b->ok()) return false;
  return a->ok() ? **a == **b : a->error().text() == b->error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::optional<corvane::Result<std::string>> decided;
  for (std::size_t seen = 0; seen <= size; ++seen) {
    const auto looked = protocol::LookAtLoginStartName(input.first(seen));
    if (!looked) {
      check(!decided, "a longer input undoes a decision");
      check(seen < protocol::kLoginStartLookBytes, "undecided with a whole look");
      continue;
    }
    if (decided) {
      check(sameDecision(looked, decided), "a longer input changes the decision");
      continue;
    }
    decided = looked;
    if (!*looked) continue;
    const std::string& name = **looked;
    check(!name.empty() && corvane::core::utf8::IsValid(name), "a name that is empty or not UTF-8");
    check(name.size() <= 4 * protocol::kMaxPlayerNameCharacters, "a name longer than 16 characters");
    const std::string_view taken(reinterpret_cast<const char*>(data), seen);
    check(taken.ends_with(name), "a name that does not end where the look decided");
  }
  return 0;
}
