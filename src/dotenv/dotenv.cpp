/*
 * Finds an env file and copies its settings into the process environment. Load tries the candidate
 * paths in turn, and forEachLine cuts the first file that opens into lines; parseLine splits each
 * into key and value, and decodeValue deals with quotes and trailing comments. Each variable is
 * set as soon as its line has been read.
 */
#include "dotenv/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/system/errc.hpp>

#include "core/reason.hpp"
#include "core/text.hpp"
#include "sys/env.hpp"
#include "sys/file.hpp"

namespace corvane::dotenv {

namespace {

// The read buffer grows from 64 KiB up to 1 MiB; a line and its line feed must fit.
constexpr std::size_t kInitialBuffer = 64 * 1024;
constexpr std::size_t kMaxBuffer = 1024 * 1024;

// One left-to-right pass; a replacement is never read again, other backslashes stay.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both characters are consumed together, so backslash, backslash, n gives a backslash and the
    // letter n, not a line feed. A backslash at the very end has no partner and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[i + 1]) {
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 'r':
          out += '\r';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case '"':
          out += '"';
          ++i;
          continue;
        case '\\':
          out += '\\';
          ++i;
          continue;
        default:
          break;
      }
    }
    out += s[i];
  }
  return out;
}

// v is trimmed. A quoted value runs to the last matching quote; what follows is dropped.
std::string decodeValue(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) {
    const std::size_t close = v.rfind(v.front());
    // Position 0 means the opening quote is the only one; the text is then kept as it stands,
    // quote included.
    if (close == 0) return std::string(v);
    const std::string_view inner = v.substr(1, close - 1);
    return v.front() == '"' ? unescape(inner) : std::string(inner);
  }
  // The space is part of the search, so a#b # c gives a#b.
  if (const std::size_t comment = v.find(" #"); comment != std::string_view::npos) {
    v = core::TrimSpace(v.substr(0, comment));
  }
  return std::string(v);
}

// Calls onLine with each line of f, line feed and a carriage return before it removed;
// a last line without a line feed counts. Lines of a read that failed are not passed on.
template <class OnLine>
Status forEachLine(std::FILE* f, const std::string& path, OnLine onLine) {
  std::string buf(kInitialBuffer, '\0');
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;
  // The view points into buf, which later moves and resizes change, so onLine must not keep it.
  auto emit = [&](std::size_t from, std::size_t to) {
    std::string_view line(buf.data() + from, to - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  for (;;) {
    if (const void* lf = std::memchr(buf.data() + start, '\n', end - start)) {
      const auto pos = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      emit(start, pos);
      start = pos + 1;
      continue;
    }
    if (eof) {
      if (start < end) emit(start, end);
      return {};
    }
    // The unfinished line moves to the front first, so the buffer grows only when that one line
    // fills it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxBuffer) {
        return Error("reading " + path + ": line longer than " + std::to_string(kMaxBuffer - 1) + " bytes");
      }
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    const std::size_t want = buf.size() - end;
    const std::size_t got = std::fread(buf.data() + end, 1, want, f);
    // The bytes of a failed read are not added to end, which drops them.
    if (got < want && std::ferror(f)) return Error("read " + path + ": " + core::OsReason(errno));
    end += got;
    // A file that exactly fills the request is seen to end only by the next read, which gets 0
    // bytes.
    eof = got < want;
  }
}

}  // namespace

std::string ArgPath(std::span<const std::string> args, std::string_view fallback) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An argument that is empty or all dashes gives npos; min cuts that to its length, keeping
    // remove_prefix in bounds.
    arg.remove_prefix(std::min(arg.find_first_not_of('-'), arg.size()));
    if (arg == "env" && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with("env=")) return std::string(arg.substr(4));
  }
  return std::string(fallback);
}

LoadResult Load(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    Result<sys::File> file = sys::OpenForReading(path);
    if (!file) {
      // Only a missing file moves the search on; any other open failure ends it, even if a later
      // path exists.
      if (file.error().code() == boost::system::errc::no_such_file_or_directory) continue;
      return {{}, file.error()};
    }
    Status status = forEachLine(file->get(), path, [](std::string_view text) {
      std::optional<Line> line = parseLine(text);
      // The look-up runs for each line, so it also sees what earlier lines set.
      if (line && !sys::LookupEnv(line->key)) sys::SetEnv(line->key, line->value);
    });
    return {path, std::move(status)};
  }
  return {};
}

std::optional<Line> parseLine(std::string_view line) {
  line = core::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Only a space ends the prefix: with a tab after export, the tab stays in the key and the line
  // is rejected below.
  if (line.starts_with("export ")) line = core::TrimSpace(line.substr(7));
  // The first "=" splits the line, so A=b=c gives key A and value b=c.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = core::TrimSpace(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return Line{std::string(key), decodeValue(core::TrimSpace(line.substr(eq + 1)))};
}

}  // namespace corvane::dotenv
