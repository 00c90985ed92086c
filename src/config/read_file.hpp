// Reading a whole configuration file, shared by the start-up load and the reload.
#pragma once

#include <string>

#include "base/result.hpp"

namespace corvane::config {

// The bytes of the file at path, read in binary mode. Failures name the path and the
// operating system's reason: "open <path>: no such file or directory",
// "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

}  // namespace corvane::config
