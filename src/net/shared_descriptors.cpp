#include "net/shared_descriptors.hpp"

#include <atomic>

namespace corvane::net {

namespace {

// Read at every close of a connection on the edge loops, so the common answer (no) costs
// one relaxed load. A worker that read it an instant before it rose and closes after the
// fork still leaves that one registration behind; the window is a few instructions
// wide, against the successor's whole start, which this covers.
std::atomic<int> sharing{0};

}  // namespace

void BeginSharingDescriptors() noexcept { sharing.fetch_add(1, std::memory_order_seq_cst); }

void EndSharingDescriptors() noexcept { sharing.fetch_sub(1, std::memory_order_seq_cst); }

bool DescriptorsMayBeShared() noexcept { return sharing.load(std::memory_order_relaxed) > 0; }

}  // namespace corvane::net
