// The env-file loader: reads files of KEY=value lines into the process environment at
// start, never overwriting a variable that is already present. It has no state and must
// run before other threads start, since the environment is not guarded against
// concurrent readers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::dotenv {

// The env-file path named on the raw command line (arguments without the program name):
// an argument that is "env" after removing all its leading dashes gives the argument
// that follows it, one that starts with "env=" after removing them gives the rest (which
// may be empty). The first match wins; without one the result is fallback. The scan
// knows nothing of option parsing: it does not stop at "--" or at a non-option argument.
std::string ArgPath(std::span<const std::string> args, std::string_view fallback);

struct LoadResult {
  std::string path;  // the file that was read; empty when none exists or it would not open
  Status status;     // the open or read failure, if any
};

// Loads the first of paths (empty ones skipped) that names an existing file and ignores
// the rest. A variable already present, even with an empty value, keeps its value, so
// the first occurrence of a key in the file wins; a refusal by the system to set a
// variable is ignored. No existing file is no error. Failures:
//   open <path>: <reason>                             (path empty in the result)
//   read <path>: <reason>
//   reading <path>: line longer than 1048575 bytes
// Variables set from the lines before a read failure stay set.
LoadResult Load(std::span<const std::string> paths);

struct Line {
  std::string key;
  std::string value;

  bool operator==(const Line&) const = default;
};

// Decodes one line without its line end: optional "export " prefix, KEY=value, values in
// double quotes (with \n \r \t \" \\ escapes) or single quotes (taken literally), or bare
// with a " #" comment cut off. Gives nullopt for a line that sets nothing: blank, a
// comment, no "=", an empty key or a key holding a space or a tab.
std::optional<Line> parseLine(std::string_view line);

}  // namespace corvane::dotenv
