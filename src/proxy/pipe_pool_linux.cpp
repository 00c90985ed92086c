// While the destination keeps up, small bursts let the source, the relay and the
// destination work at once; against peers that block in send and recv, pipes grown from
// the start cost more CPU per byte on one stream, and slow it down.
//
// A pipe grows once its destination has been found full: the destination then sets the
// pace, and bursts of up to 1 MiB cost less CPU per byte when many streams load every
// core (sizes in between gain little). The kernel counts pipe capacity against a
// per-user allowance, past which it hands out tiny pipes, so only a few pipes per
// worker may be grown at a time, and a grown pipe shrinks back when it is pooled.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "proxy/pipe_pool.hpp"
#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace {

constexpr std::size_t kGrownPipeSize = 1024 * 1024;
constexpr std::size_t kGrownPipesPerWorker = 2;
// Empty pipes kept per worker for the next burst; more are closed.
constexpr std::size_t kPooledPipesPerWorker = 32;

// Over the whole process, since the kernel's allowance is per user.
std::atomic<std::size_t> pipesOpen{0};
std::atomic<std::size_t> pipesParked{0};

void closePipe(const PipeFds& p) {
  ::close(p.read);
  ::close(p.write);
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

// A place among the process's pipes, or false when they are all taken.
bool takePipePlace() {
  if (pipesOpen.fetch_add(1, std::memory_order_relaxed) < kMaxPipes) return true;
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace

PipePool::~PipePool() {
  for (const auto& p : free_) closePipe(p);
}

PipeFds PipePool::acquire() {
  if (!free_.empty()) {
    const PipeFds p = free_.back();
    free_.pop_back();
    return p;
  }
  if (!takePipePlace()) return {};
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size > 0) defaultCapacity_ = static_cast<std::size_t>(size);
  return {fds[0], fds[1], defaultCapacity_};
}

void PipePool::grow(PipeFds& p) {
  if (p.grown || p.capacity >= kGrownPipeSize || grownInUse_ >= kGrownPipesPerWorker) return;
  const int grown = ::fcntl(p.write, F_SETPIPE_SZ, static_cast<int>(kGrownPipeSize));
  if (grown <= 0) return;
  ++grownInUse_;
  p.capacity = static_cast<std::size_t>(grown);
  p.grown = true;
}

void PipePool::release(PipeFds p) {
  if (p.grown) {
    --grownInUse_;
    const int shrunk = ::fcntl(p.write, F_SETPIPE_SZ, static_cast<int>(defaultCapacity_));
    if (shrunk <= 0 || static_cast<std::size_t>(shrunk) > defaultCapacity_) return closePipe(p);
    p = {p.read, p.write, static_cast<std::size_t>(shrunk)};
  }
  if (free_.size() >= kPooledPipesPerWorker) return closePipe(p);
  free_.push_back(p);
}

void PipePool::discard(const PipeFds& p) {
  if (p.grown) --grownInUse_;
  closePipe(p);
}

bool PipePool::TakeParkedPlace() noexcept {
  if (pipesParked.fetch_add(1, std::memory_order_relaxed) < kMaxParkedPipes) return true;
  pipesParked.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void PipePool::GiveParkedPlace() noexcept { pipesParked.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace corvane::proxy
