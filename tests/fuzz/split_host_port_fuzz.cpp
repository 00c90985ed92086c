// An address text through both splitters: the checking one of the configuration and
// the listener (core::SplitHostPort) and the forgiving one of the probes
// (protocol::SplitBackendAddress). Beyond not crashing: a split address is its host, a colon
// and its port (the host bracketed when it holds a colon), and the forgiving splitter
// keeps the host of every address the checking one accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/host_port.hpp"
#include "protocol/protocol.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "split_host_port", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto loose = corvane::protocol::SplitBackendAddress(address);
  const auto split = corvane::core::SplitHostPort(address);
  if (!split) return 0;
  check(address.ends_with(":" + split->port), "the port is not the text after the last colon");
  const std::string_view hostPart = address.substr(0, address.size() - split->port.size() - 1);
  check(hostPart == split->host || hostPart == "[" + split->host + "]", "the host is not the text before the port");
  check(loose.host == split->host, "the splitters disagree on the host");
  return 0;
}
