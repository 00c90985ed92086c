// The loop that waits through Asio's reactor, for every platform: each connection's
// slot holds its socket as Asio's, and each wait is one of Asio's, armed when asked for.
// A wait in flight holds its slot, so a connection may leave (closing its socket, which
// cancels the waits) at any time: the last wait to complete, or to be dropped with the
// context, frees the slot.
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>

#include "core/reason.hpp"
#include "net/conn.hpp"
#include "net/descriptor_io.hpp"
#include "net/loop_backends.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct AsioSlot final : LoopSlot {
  explicit AsioSlot(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  std::uint16_t holds = 0;  // waits in flight
  bool readWait = false;
  bool writeWait = false;
  bool errorWait = false;
  bool left = false;  // the connection has left: waits in flight only let go
};

class SlotHold {
 public:
  explicit SlotHold(AsioSlot& slot) noexcept : slot_(&slot) { ++slot.holds; }
  SlotHold(SlotHold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (slot_ != nullptr && --slot_->holds == 0 && slot_->left) delete slot_;
  }
  AsioSlot& operator*() const noexcept { return *slot_; }

 private:
  AsioSlot* slot_;
};

// Tells the slot's watcher, unless the connection left or the wait was given up.
void report(AsioSlot& slot, const boost::system::error_code& ec, Readiness became) {
  if (slot.left || ec == asio::error::operation_aborted) return;
  if (ec) became = Readiness{true, true, true, true};
  slot.ready |= became;
  if (slot.watcher != nullptr) slot.watcher->onReady(slot.tag, became);
}

class AsioLoop final : public Loop {
 public:
  explicit AsioLoop(const asio::any_io_executor& executor) : Loop(executor) {}

  Kind kind() const noexcept override { return Kind::Asio; }

 private:
  Result<LoopSlot*> join(Descriptor fd, Want) override {
    // Asio wants the family, which only this path needs to look up.
    auto local = LocalEndpoint(fd);
    if (!local) return local.error();
    tcp::socket socket(executor());
    boost::system::error_code ec;
    socket.assign(local->protocol(), fd, ec);
    if (ec) return Error("assign: " + core::ReasonOf(ec), ec);
    // The descriptor is non-blocking already; Asio must know it too.
    socket.non_blocking(true, ec);
    return static_cast<LoopSlot*>(new AsioSlot(std::move(socket)));
  }

  Adopted adopt(tcp::socket socket) noexcept override {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      CloseQuietly(socket);
      return {};
    }
    const auto fd = static_cast<Descriptor>(socket.native_handle());
    return {fd, new AsioSlot(std::move(socket))};
  }

  void watch(LoopSlot& base, ReadyWatcher* watcher, int tag) noexcept override {
    auto& slot = static_cast<AsioSlot&>(base);
    slot.watcher = watcher;
    slot.tag = tag;
    // Nobody to tell: the waits in flight go, so that they hold the context no longer.
    if (watcher == nullptr && (slot.readWait || slot.writeWait || slot.errorWait)) {
      boost::system::error_code ignored;
      slot.socket.cancel(ignored);
      return;
    }
    // A watcher hears of a failure even while it waits on another connection; only a
    // failure (or urgent data, which the game never sends) ends this wait.
    if (!kErrorWaitsAreCheap || watcher == nullptr || slot.errorWait) return;
    slot.errorWait = true;
    slot.socket.async_wait(tcp::socket::wait_error, [hold = SlotHold(slot)](const boost::system::error_code& ec) {
      (*hold).errorWait = false;
      report(*hold, ec ? ec : asio::error::connection_reset, {});
    });
  }

  Status arm(LoopSlot& base, Descriptor, Want want) noexcept override {
    auto& slot = static_cast<AsioSlot&>(base);
    bool& waiting = want == Want::Read ? slot.readWait : slot.writeWait;
    if (waiting) return Status{};
    waiting = true;
    const auto wait = want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write;
    slot.socket.async_wait(wait, [hold = SlotHold(slot), want](const boost::system::error_code& ec) {
      AsioSlot& s = *hold;
      (want == Want::Read ? s.readWait : s.writeWait) = false;
      Readiness became;
      became.readable = want == Want::Read;
      became.writable = want == Want::Write;
      report(s, ec, became);
    });
    return Status{};
  }

  void leave(LoopSlot& base, Descriptor) noexcept override {
    auto& slot = static_cast<AsioSlot&>(base);
    slot.left = true;
    slot.watcher = nullptr;
    CloseQuietly(slot.socket);  // the waits in flight complete as cancelled
    if (slot.holds == 0) delete &slot;
  }
};

}  // namespace

std::unique_ptr<Loop> MakeAsioLoop(const asio::any_io_executor& executor) {
  return std::make_unique<AsioLoop>(executor);
}

Result<tcp::socket*> AsioSocketOf(Conn& conn) {
  auto slot = conn.registration();
  if (!slot) return slot.error();
  return &static_cast<AsioSlot*>(*slot)->socket;
}

}  // namespace corvane::net
