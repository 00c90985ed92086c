// Preloaded into corvane by the listen suite (LD_PRELOAD) to make accept fail the way
// the kernel reports a connection that broke while it was being accepted:
// CORVANE_ACCEPT_FAULT="<port>:<errno>,<errno>,..." takes the next connections accepted
// on the listener of that local port, closes each, and reports the listed errors in
// turn; later accepts pass untouched.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxErrors = 16;

struct Plan {
  int port = -1;
  int errors[kMaxErrors] = {};
  int count = 0;
};

Plan readPlan() {
  Plan plan;
  const char* text = std::getenv("CORVANE_ACCEPT_FAULT");
  if (text == nullptr) return plan;
  char* end = nullptr;
  plan.port = static_cast<int>(std::strtol(text, &end, 10));
  while (end != nullptr && (*end == ':' || *end == ',') && plan.count < kMaxErrors) {
    plan.errors[plan.count++] = static_cast<int>(std::strtol(end + 1, &end, 10));
  }
  return plan;
}

const Plan& plan() {
  static const Plan p = readPlan();
  return p;
}

std::atomic<int> used{0};

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// A connection taken from the backlog becomes the next planned error, if one is left.
int afterAccept(int listener, int accepted) {
  if (accepted < 0 || localPort(listener) != plan().port) return accepted;
  const int turn = used.fetch_add(1);
  if (turn >= plan().count) return accepted;
  close(accepted);
  errno = plan().errors[turn];
  return -1;
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  return afterAccept(fd, real(fd, addr, len));
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  return afterAccept(fd, real(fd, addr, len, flags));
}
