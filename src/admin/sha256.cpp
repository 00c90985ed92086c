#include "admin/sha256.hpp"

namespace corvane::admin {

bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b) noexcept {
  // Every byte pair is looked at, so the time taken tells nothing about the first
  // difference. volatile keeps the compiler from turning the loop into an early exit.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::admin
