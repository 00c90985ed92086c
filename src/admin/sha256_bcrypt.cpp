#include "admin/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>
#include <limits>

namespace corvane::admin {

namespace {

// The provider is opened once and shared: opening one is the costly step, and a
// provider handle may be used from many threads at once.
BCRYPT_ALG_HANDLE sha256Provider() noexcept {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      handle = nullptr;
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) noexcept {
  Sha256Digest digest{};
  // SHA-256 is part of every Windows since Vista and in-memory hashing has no failure
  // mode of its own, so a failure here means a broken system: stopping is safer than a
  // digest of zeros that two different secrets would share.
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  if (provider == nullptr) std::abort();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  // BCryptHashData takes a 32-bit length, so larger input goes in pieces.
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  const auto* data = reinterpret_cast<const UCHAR*>(bytes.data());
  std::size_t left = bytes.size();
  bool ok = true;
  while (ok && left > 0) {
    const auto chunk = static_cast<ULONG>(left < kMaxChunk ? left : kMaxChunk);
    // The input is only read; the API's pointer is not const.
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<UCHAR*>(data), chunk, 0));
    data += chunk;
    left -= chunk;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return digest;
}

}  // namespace corvane::admin
