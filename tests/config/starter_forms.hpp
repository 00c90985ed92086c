// The starter configuration as first written, and as a save writes it back with every
// key and default filled in.
#pragma once

#include <string_view>

namespace corvane::testing {

inline constexpr std::string_view kStarterFile =
    "{\n  \"bind\": \":25565\",\n  \"admin_bind\": \":8080\",\n  \"servers\": []\n}\n";

inline constexpr std::string_view kStarterSaved =
    "{\n"
    "  \"bind\": \":25565\",\n"
    "  \"admin_bind\": \":8080\",\n"
    "  \"handshake_timeout_secs\": 5,\n"
    "  \"connect_timeout_secs\": 3,\n"
    "  \"probe_interval_secs\": 10,\n"
    "  \"max_conns_per_ip\": 0,\n"
    "  \"unknown_motd\": \"\xc2\xa7"
    "cUnknown server\",\n"
    "  \"servers\": []\n"
    "}\n";

}  // namespace corvane::testing
