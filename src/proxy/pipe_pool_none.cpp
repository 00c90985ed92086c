// No splice(2) here: no pipe is ever made.
#include "proxy/pipe_pool.hpp"

namespace corvane::proxy {

PipePool::~PipePool() = default;
PipeFds PipePool::acquire() { return {}; }
void PipePool::grow(PipeFds&) {}
void PipePool::release(PipeFds) {}
void PipePool::discard(const PipeFds&) {}
bool PipePool::TakeParkedPlace() noexcept { return false; }
void PipePool::GiveParkedPlace() noexcept {}

}  // namespace corvane::proxy
