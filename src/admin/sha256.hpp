// SHA-256, for comparing secrets by digest. The implementation is the platform's
// cryptography library: OpenSSL's libcrypto, or the operating system's own where the
// build has no OpenSSL.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::admin {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of bytes. Cannot fail for in-memory input.
Sha256Digest Sha256(std::string_view bytes) noexcept;

// Compares two digests in time that does not depend on where they differ.
bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b) noexcept;

}  // namespace corvane::admin
