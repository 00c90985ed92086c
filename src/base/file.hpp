// Reading and writing whole files. Failures name the operation, the path and the
// operating system's reason, as in "open corvane.json: permission denied".
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvane::base {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept;
};

// A C stream, closed when it goes out of scope.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for reading in binary mode. The failure reads "open <path>: <reason>" and
// carries the system's code, so that a caller can tell a missing file
// (boost::system::errc::no_such_file_or_directory) from one it may not read.
Result<File> OpenForReading(const std::string& path);

// The bytes of the file at path, read in binary mode. Failures:
//   open <path>: <reason>    as OpenForReading
//   read <path>: <reason>    for example "read /etc: is a directory"
Result<std::string> ReadFile(const std::string& path);

// Writes a whole file with the given permission bits where the file system has them
// (0644 for the starter configuration); creates or truncates. Gives "" or the failure:
// "open <path>: <reason>", "write <path>: <reason>" or "close <path>: <reason>".
std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int mode);

}  // namespace corvane::base
