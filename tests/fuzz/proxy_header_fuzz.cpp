// The first bytes of a connection from a trusted balancer through ScanProxyHeader.
// Beyond not crashing: a complete header ends within the input and within the caps, it
// is decided by its own bytes alone (the same scan of exactly those bytes agrees), and
// whatever is incomplete could still become a header within the caps.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "protocol/proxy_header.hpp"

namespace {

using corvane::protocol::ProxyHeaderScan;

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "proxy_header", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ProxyHeaderScan scan = corvane::protocol::ScanProxyHeader(input);
  switch (scan.kind) {
    case ProxyHeaderScan::Complete: {
      check(scan.size > 0 && scan.size <= size, "a header longer than the input");
      check(scan.size <= corvane::protocol::kLongestProxyHeader, "a header beyond the caps");
      const ProxyHeaderScan alone = corvane::protocol::ScanProxyHeader(input.first(scan.size));
      check(alone.kind == ProxyHeaderScan::Complete && alone.size == scan.size, "looked past the header's end");
      check(alone.addresses.source == scan.addresses.source, "the addresses depend on bytes after the header");
      check(scan.addresses.source.has_value() == scan.addresses.destination.has_value(), "half an address pair");
      break;
    }
    case ProxyHeaderScan::Incomplete:
      check(size < corvane::protocol::kLongestProxyHeader, "incomplete beyond the caps");
      break;
    case ProxyHeaderScan::Malformed:
      check(!scan.error.empty(), "malformed without an error");
      break;
  }
  return 0;
}
