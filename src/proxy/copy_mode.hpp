// How a relay copies bytes.
#pragma once

namespace corvane::proxy {

enum class CopyMode {
  ZeroCopy,  // splice(2) through a pipe where the platform has it, else Buffered
  Buffered,  // read into a user-space buffer and write it out
};

}  // namespace corvane::proxy
