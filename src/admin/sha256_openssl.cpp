/*
 * Hashes the whole input in one libcrypto call, keeping no context.
 */
#include "admin/sha256.hpp"

#include <openssl/sha.h>

namespace corvane::admin {

Sha256Digest Sha256(std::string_view bytes) noexcept {
  // Its 32 bytes exactly fit what SHA256 writes.
  Sha256Digest digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace corvane::admin
