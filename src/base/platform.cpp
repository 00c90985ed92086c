#include "base/platform.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include <cstdio>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvane::base {

namespace {
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

#ifdef _WIN32

std::string RaiseOpenFileLimit() { return {}; }

std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int /*mode*/) {
  std::FILE* f = nullptr;
  if (fopen_s(&f, path.c_str(), "wb") != 0 || f == nullptr) {
    return "open " + path + ": " + lowerFirst(std::strerror(errno));
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return "write " + path + ": " + lowerFirst(std::strerror(errno));
  return {};
}

#else

std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return lowerFirst(std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return lowerFirst(std::strerror(errno));
  return {};
}

std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return "open " + path + ": " + lowerFirst(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = lowerFirst(std::strerror(errno));
      ::close(fd);
      return "write " + path + ": " + reason;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return "close " + path + ": " + lowerFirst(std::strerror(errno));
  return {};
}

#endif

}  // namespace corvane::base
