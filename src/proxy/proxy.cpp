#include "proxy/proxy.hpp"

#include "proxy/connections.hpp"

namespace corvane::proxy {

Proxy::Proxy(config::Manager& cfg, health::Tracker& health, logging::Logger& log)
    : connections_(std::make_unique<Connections>(cfg, health, log, stats_, unknownHosts_)) {}

Proxy::~Proxy() = default;

void Proxy::setCopyMode(CopyMode mode) noexcept { connections_->setCopyMode(mode); }

}  // namespace corvane::proxy
