// Whether another process may hold copies of this process's descriptors: a successor
// an upgrade has forked, until it has closed what it does not take over. Meanwhile,
// closing a socket does not take it out of an epoll set (the set keeps a registration
// until every descriptor of the socket is closed, in every process), so a closing
// connection leaves its loop's set explicitly, lest a later event name its freed slot.
#pragma once

namespace corvane::net {

// From just before the fork until the successor has executed or been reaped. Nested
// calls count.
void BeginSharingDescriptors() noexcept;
void EndSharingDescriptors() noexcept;

bool DescriptorsMayBeShared() noexcept;

}  // namespace corvane::net
