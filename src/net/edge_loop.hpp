// An edge-triggered readiness loop for sockets that live long and wait often: each one
// is registered once, for both directions, and then waited on for nothing more than a
// flag, so a wait costs no system call and an idle socket holds no pending operation.
// (Asio's reactor re-arms a socket's registration on every wait and keeps an operation
// object per wait.) There is one loop per io_context, run by that context's thread as a
// single Asio wait on the loop's own descriptor, so a context must be run by one thread
// at a time.
//
// Linux has it (epoll, edge_loop_linux.cpp); elsewhere, or when CORVANE_PORTABLE_RELAY
// is set in the environment, there is none and callers use Asio's waits instead
// (edge_loop_portable.cpp).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

// What an edge says about a socket.
struct Edge {
  bool readable = false;  // bytes, the end of the stream or an error wait to be read
  bool writable = false;  // room to write, or an error
  // The peer closed its side or the socket failed: reads come to an end. Edges only
  // report changes, so this is how a reader learns that the end follows bytes that
  // arrived with it, when a short read took the bytes but not yet the end.
  bool closing = false;
};

// What a loop hands readiness to; owned by its user, which registers its sockets with
// EdgeLoop::watch between attach and retire.
class EdgeWatcher {
 public:
  // The socket registered with `tag` changed. Edges only: a socket that stays readable
  // is not reported again until more arrives, so a watcher waits only once a call has
  // shown the socket drained (or full).
  virtual void onEdge(int tag, Edge edge) noexcept = 0;
  // Runs once the watcher is retired and no event already drawn for it is left to hand
  // out; from here on the watcher may free itself.
  virtual void onRetired() noexcept = 0;

 protected:
  ~EdgeWatcher() = default;
};

class EdgeLoop {
 public:
  // The loop of the context that runs `executor`, made with the first call; nullptr
  // where there is none (see above) or when it could not be made.
  static EdgeLoop* Of(const boost::asio::any_io_executor& executor);

  ~EdgeLoop();
  EdgeLoop(const EdgeLoop&) = delete;
  EdgeLoop& operator=(const EdgeLoop&) = delete;

  // A watcher takes part from attach to retire; while any does, the loop keeps its wait
  // on the context (so the context's run() returns only once every watcher has retired).
  void attach(EdgeWatcher& watcher);
  // Reports fd's readiness to watcher with tag, from now until close(fd). fd must be
  // non-blocking and never duplicated.
  Status watch(Descriptor fd, EdgeWatcher& watcher, int tag);
  // Stops reporting fd, which stays open.
  void forget(Descriptor fd);
  // Closes a watched fd, which takes it out of the loop; no event follows for it.
  void close(Descriptor fd);
  // Ends watcher's part: onRetired follows once the events already drawn are handed out
  // (at once when the loop is not handing any out).
  void retire(EdgeWatcher& watcher);

  // The executor of the loop's context.
  const boost::asio::any_io_executor& executor() const noexcept;

 private:
  friend class EdgeLoopService;
  struct State;
  explicit EdgeLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::net
