/*
 * Reads a whole file into one string, growing it a chunk at a time, and turns a failed open or
 * read into an error built from the path and the system's reason with its first letter lowered.
 */
#include "config/read_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace corvane::config {

namespace {

std::string osReason(int errnum) {
  std::string s = std::generic_category().message(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
  std::FILE* raw = nullptr;
#ifdef _WIN32
  if (const errno_t err = fopen_s(&raw, path.c_str(), "rb"); err != 0) return Error("open " + path + ": " + osReason(err));
#else
  raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) return Error("open " + path + ": " + osReason(errno));
#endif
  const std::unique_ptr<std::FILE, FileCloser> file(raw);
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    bytes.resize(have + kChunk);
    const std::size_t got = std::fread(bytes.data() + have, 1, kChunk, file.get());
    // Cuts off the part fread left unfilled. A file of 100,000 bytes gives 65,536 and then 34,464;
    // the short count ends the loop, and ferror tells a failed read from the end of the file.
    bytes.resize(have + got);
    if (got == kChunk) continue;
    if (std::ferror(file.get())) return Error("read " + path + ": " + osReason(errno));
    return bytes;
  }
}

}  // namespace corvane::config
