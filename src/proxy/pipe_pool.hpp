// The pipes a worker's zero-copy pumps borrow while bytes are in flight (splice(2),
// Linux: pipe_pool_linux.cpp); elsewhere there are none (pipe_pool_none.cpp) and every
// direction is buffered.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane::proxy {

// A pipe starts at the kernel's default size: 16 slots, 64 KiB with 4 KiB pages (the
// figure is only what is assumed when the kernel does not say).
inline constexpr std::size_t kDefaultPipeSize = 64 * 1024;

struct PipeFds {
  int read = -1;
  int write = -1;
  std::size_t capacity = kDefaultPipeSize;
  bool grown = false;  // counted in its worker's share of grown pipes
};

// One worker's pipes: empty ones kept for the next burst, and its share of grown ones.
// The process as a whole holds at most kMaxPipes (relay.hpp), since the kernel's
// allowance for pipe capacity is per user.
class PipePool {
 public:
  PipePool() = default;
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool();

  // An empty pipe of the default size, or one with read == -1 when none can be made
  // (the process has its share, or no descriptors are left).
  PipeFds acquire();
  // Grows a pipe in use, unless it is as large already, the worker has its share of
  // grown pipes or the kernel refuses.
  void grow(PipeFds& pipe);
  // Takes back an empty pipe.
  void release(PipeFds pipe);
  // Closes a pipe that may still hold bytes.
  void discard(const PipeFds& pipe);

  // A place among the process's pipes that may wait with bytes for a destination that
  // takes none (kMaxParkedPipes), or false when they are all taken.
  static bool TakeParkedPlace() noexcept;
  static void GiveParkedPlace() noexcept;

 private:
  std::vector<PipeFds> free_;
  std::size_t defaultCapacity_ = kDefaultPipeSize;  // as the kernel last made one
  std::size_t grownInUse_ = 0;
};

}  // namespace corvane::proxy
