// The one assertion of the fuzz entries: a property that fails aborts, which libFuzzer
// and the corpus replay both report as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

inline void Check(bool ok, const char* target, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s fuzz: %s\n", target, what);
    std::abort();
  }
}

}  // namespace corvane::fuzz
