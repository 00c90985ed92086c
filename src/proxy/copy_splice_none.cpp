// No splice(2) here: every direction is buffered.
#include "proxy/relay.hpp"

namespace corvane::proxy {

void Relay::releaseSpliceResources(Direction&) {}

std::string Relay::takeFromPipe(Direction&) { return {}; }

void Relay::parkOrSpill(Direction&) {}

void Relay::unpark(Direction&) {}

Relay::Step Relay::copySmallBurst(Direction&) { return Step::Continue; }

void Relay::pumpSplice(Direction& d) {
  d.mode = CopyMode::Buffered;
  pumpBuffered(d);
}

}  // namespace corvane::proxy
