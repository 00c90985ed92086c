// A save whose fsync takes as long as the test wants, while relays run on every worker
// of a pool: the save waits on the Manager's file thread, and every worker keeps moving
// bytes meanwhile.
//
// The slow disk is this binary's own fsync: the Manager's code is linked in statically,
// so its calls bind to the definition below instead of the C library's. Only a save's
// temporary file (".corvane-*.json") waits, and only while the gate is shut; every other
// call goes straight to the system.
#include "config/manager.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include "manager_fixture.hpp"
#include "net/io_pool.hpp"

namespace {

// Holds fsync of a save's temporary file until released.
struct SyncGate {
  std::mutex mu;
  std::condition_variable changed;
  bool shut = false;
  bool waiting = false;  // a save is held at the gate
};
SyncGate gate;

bool isSaveTempFile(int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 &&
         std::string_view(target.data(), static_cast<std::size_t>(n)).find("/.corvane-") != std::string_view::npos;
}

}  // namespace

extern "C" int fsync(int fd) {
  if (isSaveTempFile(fd)) {
    std::unique_lock lock(gate.mu);
    if (gate.shut) {
      gate.waiting = true;
      gate.changed.notify_all();
      gate.changed.wait(lock, [] { return !gate.shut; });
      gate.waiting = false;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace corvane::config {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::kLobby;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr std::size_t kWorkers = 4;

// Copies what arrives back to its sender until the peer closes: one relay's work.
asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 512> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

class SlowSave : public testing::ManagerFixture {
 protected:
  // One player connection per worker, each relayed by an echo on that worker.
  void relayOnEveryWorker() {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      tcp::acceptor acceptor(pool_.at(i), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      players_.emplace_back(client_).connect(acceptor.local_endpoint());
      asio::co_spawn(pool_.at(i), echo(acceptor.accept(pool_.at(i))), asio::detached);
    }
  }

  // Sends a message through every worker's relay and gives how many came back whole
  // within the patience.
  std::size_t roundTrips(const std::string& message) {
    std::size_t back = 0;
    std::vector<std::string> replies(players_.size(), std::string(message.size(), '\0'));
    for (std::size_t i = 0; i < players_.size(); ++i) {
      asio::async_write(players_[i], asio::buffer(message), [](boost::system::error_code, std::size_t) {});
      asio::async_read(players_[i], asio::buffer(replies[i]), [&, i](boost::system::error_code ec, std::size_t) {
        if (!ec && replies[i] == message) ++back;
      });
    }
    client_.restart();
    client_.run_for(kPatience);
    return back;
  }

  net::IoPool pool_{kWorkers};
  asio::io_context client_;
  std::vector<tcp::socket> players_;
};

TEST_F(SlowSave, RelaysOnEveryWorkerMoveWhileASaveWaitsForTheDisk) {
  const std::unique_ptr<Manager> m = open("{}");
  ASSERT_NE(m, nullptr);
  relayOnEveryWorker();
  pool_.start();
  ASSERT_EQ(roundTrips("before the save"), kWorkers);

  {
    const std::lock_guard lock(gate.mu);
    gate.shut = true;
  }
  // Asked for from a worker, as the admin API asks for a save.
  std::promise<Status> saved;
  asio::co_spawn(pool_.at(0), m->AsyncSave(*Parse(kLobby)),
                 [&](std::exception_ptr failure, Status st) { saved.set_value(failure ? Error("threw") : st); });
  {
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.changed.wait_for(lock, kPatience, [] { return gate.waiting; })) << "the save never synced";
  }

  EXPECT_EQ(roundTrips("while the save waits"), kWorkers) << "a worker waited for the disk";
  std::future<Status> done = saved.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the save did not wait";
  EXPECT_EQ(m->Current()->Servers.size(), 0u);

  {
    const std::lock_guard lock(gate.mu);
    gate.shut = false;
  }
  gate.changed.notify_all();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  const Status st = done.get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(m->Current()->Servers.at(0).Name, "lobby");
  pool_.stop();
}

}  // namespace
}  // namespace corvane::config
