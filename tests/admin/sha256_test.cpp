/*
 * Compares SHA-256 digests with known hex strings and checks that digest comparison notices one
 * flipped bit in the first, a middle or the last byte.
 */
#include "admin/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::admin {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : digest) {
    // High nibble first: byte 0xe3 gives "e3", so 32 bytes become 64 characters.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST(Sha256, MatchesTheStandardTestVectors) {
  EXPECT_EQ(hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(Sha256(std::string_view("a\0b", 3))), hex(Sha256(std::string("a\0b", 3))));
  // The two would match if hashing stopped at the NUL after the "a".
  EXPECT_NE(hex(Sha256(std::string_view("a\0b", 3))), hex(Sha256("a")));
}

TEST(Sha256, DigestsAreEqualOnlyWhenEveryByteIs) {
  const Sha256Digest base = Sha256("token");
  EXPECT_TRUE(DigestsEqual(base, Sha256("token")));
  for (std::size_t i : {0u, 17u, 31u}) {
    Sha256Digest other = base;
    other[i] ^= 0x80;
    EXPECT_FALSE(DigestsEqual(base, other)) << "byte " << i;
  }
}

}  // namespace
}  // namespace corvane::admin
