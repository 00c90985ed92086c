// A PROXY protocol version 2 header spelled out byte by byte, for the tests of the code
// that writes such headers and of the code that reads them.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::testing {

// TCP over IPv4, from 203.0.113.7:51234 to 198.51.100.10:25565.
inline const std::vector<std::uint8_t> kProxyV2Ipv4 = {
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
    0x21,                                                                    // version 2, PROXY
    0x11,                                                                    // TCP over IPv4
    0x00, 0x0c,                                                              // address block: 12 bytes
    0xcb, 0x00, 0x71, 0x07,                                                  // source 203.0.113.7
    0xc6, 0x33, 0x64, 0x0a,                                                  // destination 198.51.100.10
    0xc8, 0x22,                                                              // source port 51234
    0x63, 0xdd,                                                              // destination port 25565
};

}  // namespace corvane::testing
