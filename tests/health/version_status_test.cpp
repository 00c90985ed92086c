/*
 * Checks how status answers are cached per server and client version: how long they are kept, who
 * waits for a running query, what the limits drop, and how a waiter on another thread is woken.
 * Backend queries are replaced by HeldQueries, which suspends each one until the test answers it.
 * A test thus starts a ping, looks at what was asked, answers by index and settles the loop before
 * reading the result. Cache ages follow the fixture's hand-moved clock, while a ping's deadline is
 * a point on the real steady clock.
 */
#include "health/version_status.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/socket.hpp"
#include "protocol/protocol.hpp"

namespace corvane::health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The unit of the time rules below: a good answer lasts three of these, a failure one, and the
// budget for new versions is renewed after one.
constexpr auto kInterval = 10s;

// A backend's status queries, each held until the test answers it.
class HeldQueries {
 public:
  // The function refers to this object, so it must outlive the VersionStatus that holds it.
  VersionStatus::QueryFn fn() {
    return [this](const config::Server&, std::int32_t version,
                  steady_clock::duration) -> asio::awaitable<Result<std::string>> {
      auto gate =
          std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, steady_clock::time_point::max());
      // Nothing suspends between here and the wait, so the three vectors grow together and one
      // index fits them all.
      const std::size_t index = asked.size();
      asked.push_back(version);
      gates.push_back(gate);
      answers.emplace_back(Error("not answered"));
      (void)co_await gate->async_wait(net::use_tuple);
      // Read by index after the wait, because later queries may have grown the vector and moved
      // its elements.
      co_return answers[index];
    };
  }
  // Answers the index-th query with text (or fails it when text is empty).
  void answer(std::size_t index, std::string text) {
    // The answer is stored before the gate opens, since the query reads it as soon as it wakes.
    answers[index] = text.empty() ? Result<std::string>(Error("refused")) : Result<std::string>(std::move(text));
    // The cancel is posted to the timer's own context, so it runs where the query waits and not on
    // the calling thread. The handler holds its own share of the timer.
    asio::post(gates[index]->get_executor(), [gate = gates[index]] { gate->cancel(); });
  }

  std::vector<std::int32_t> asked;

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> gates;
  std::vector<Result<std::string>> answers;
};

class VersionStatusTest : public ::testing::Test {
 protected:
  VersionStatusTest() {
    server.Name = "lobby";
    make({});
  }
  // Replaces the whole object, dropping what it kept, so it belongs before the first ping.
  void make(VersionStatusLimits limits) {
    status = std::make_unique<VersionStatus>(
        queries.fn(), [this] { return now; }, limits);
  }

  using Answer = std::optional<std::shared_ptr<const protocol::Bytes>>;

  // A ping of version; the answer lands in the slot once it is given.
  std::shared_ptr<Answer> ping(std::int32_t version, steady_clock::time_point due = steady_clock::now() + 1h) {
    // The slot has three states: no value while the ping still waits, a null pointer when it goes
    // without an answer, and otherwise the frame.
    auto slot = std::make_shared<Answer>();
    asio::co_spawn(
        io,
        [this, version, due, slot]() -> asio::awaitable<void> {
          *slot = co_await status->Answer(server, version, kInterval, 5s, due);
        },
        asio::detached);
    io.poll();
    // A context that ran out of work stays stopped, and later polls would do nothing without the
    // restart.
    io.restart();
    return slot;
  }
  void settle() {
    io.poll();
    io.restart();
  }
  static std::string textOf(const std::shared_ptr<const protocol::Bytes>& frame) {
    return frame ? std::string(frame->begin(), frame->end()) : std::string("none");
  }
  static std::string framed(const std::string& text) {
    return textOf(std::make_shared<protocol::Bytes>(protocol::StatusResponse(text)));
  }

  // Declared first and so destroyed last, after the held timers that run on it.
  asio::io_context io;
  steady_clock::time_point now = steady_clock::time_point{} + 1h;
  HeldQueries queries;
  config::Server server;
  std::unique_ptr<VersionStatus> status;
};

TEST_F(VersionStatusTest, KeepsAnAnswerForThreeIntervalsThenAsksAgain) {
  auto first = ping(47);
  ASSERT_EQ(queries.asked, std::vector<std::int32_t>{47});
  EXPECT_FALSE(first->has_value());
  queries.answer(0, R"({"version":{"protocol":47}})");
  settle();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(textOf(**first), framed(R"({"version":{"protocol":47}})"));

  // Exactly 30 s old is still kept; one nanosecond more makes the next ping ask again.
  now += 3 * kInterval;
  auto kept = ping(47);
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(kept->value(), first->value()) << "the same frame, shared";
  EXPECT_EQ(queries.asked.size(), 1u);

  now += 1ns;
  auto stale = ping(47);
  EXPECT_EQ(queries.asked.size(), 2u);
  queries.answer(1, "later");
  settle();
  EXPECT_EQ(textOf(**stale), framed("later"));
}

TEST_F(VersionStatusTest, PingsOfTheVersionAskedWaitForItAndOthersGoWithout) {
  auto asking = ping(47);
  auto waiting = ping(47);
  auto late = ping(47, steady_clock::now());  // its deadline has passed
  auto other = ping(5);
  // Some systems complete a timer that is already due only once their timer thread
  // has looked at it.
  for (int turns = 0; turns < 100 && !late->has_value(); ++turns) {
    // Waits at most 10 ms a turn, so the loop gives up after about a second if the late ping never
    // ends.
    io.run_one_for(10ms);
    io.restart();
  }
  EXPECT_EQ(queries.asked, std::vector<std::int32_t>{47}) << "one query for the server at a time";
  ASSERT_TRUE(other->has_value());
  // Another version neither waits nor starts a second query while one runs for this server; it
  // gets null at once.
  EXPECT_EQ(other->value(), nullptr);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(late->value(), nullptr);
  EXPECT_FALSE(waiting->has_value());

  queries.answer(0, "answer");
  settle();
  ASSERT_TRUE(asking->has_value() && waiting->has_value());
  EXPECT_EQ(textOf(**waiting), framed("answer"));
  EXPECT_EQ(asking->value(), waiting->value());
}

TEST_F(VersionStatusTest, AFailedQueryIsNotRepeatedWithinAnInterval) {
  auto failed = ping(47);
  queries.answer(0, "");
  settle();
  EXPECT_EQ(failed->value(), nullptr);

  now += kInterval;
  // Calling value() on the slot would throw if the ping were still waiting, so this also checks
  // that the answer came at once.
  EXPECT_EQ(ping(47)->value(), nullptr);
  EXPECT_EQ(queries.asked.size(), 1u);

  // Just past the interval the failure is forgotten and the backend is asked again.
  now += 1ns;
  ping(47);
  EXPECT_EQ(queries.asked.size(), 2u);
}

class VersionStatusBounds : public VersionStatusTest {
 protected:
  // Two versions kept, three new ones asked per interval, twelve bytes of text.
  VersionStatusBounds() { make({2, 3, 12}); }

  void answered(std::int32_t version, std::string text) {
    // Taken before the ping, this is the index its query will get. The assertion needs a version
    // that is not kept and still within the budget.
    const std::size_t index = queries.asked.size();
    ping(version);
    ASSERT_EQ(queries.asked.size(), index + 1) << "version " << version << " was asked";
    queries.answer(index, std::move(text));
    settle();
  }
};

// Versions 1 and 2 fill the two places, the repeated ping makes 1 the more recent, and 3 then
// pushes out 2. Pings served from the cache do not use up the budget of three.
TEST_F(VersionStatusBounds, DropsTheLeastRecentlyAskedVersion) {
  answered(1, "one");
  now += 1s;
  answered(2, "two");
  now += 1s;
  ping(1);  // asked again: version 2 is now the least recent
  answered(3, "three");
  EXPECT_EQ(queries.asked.size(), 3u);
  ping(1);
  EXPECT_EQ(queries.asked.size(), 3u) << "version 1 is kept";
  now += kInterval;  // a new budget for the version asked again
  ping(2);
  EXPECT_EQ(queries.asked.size(), 4u) << "version 2 was dropped";
}

TEST_F(VersionStatusBounds, AsksFewNewVersionsPerIntervalAndKeepsTextWithinTheCap) {
  answered(1, "one");
  answered(2, "two");
  answered(3, "a text longer than the cap");
  EXPECT_EQ(ping(4)->value(), nullptr) << "a fourth new version within the interval goes without";
  EXPECT_EQ(queries.asked.size(), 3u);
  // "one" and "two" make 3 + 3 = 6 bytes. The third text has 26, over the cap of 12, and pushes
  // neither of them out.
  EXPECT_EQ(status->keptTextBytes(), 6u) << "the long text was answered but not kept";

  // Exactly one interval renews the budget, and the ping refused above was not remembered as a
  // failure, which would still hold at this moment.
  now += kInterval;
  ping(4);
  EXPECT_EQ(queries.asked.size(), 4u);

  // An empty list names no server, so everything kept is dropped.
  status->KeepOnly({});
  EXPECT_EQ(status->keptTextBytes(), 0u);
}

TEST(VersionStatus, WakesAPingWaitingOnAnotherThread) {
  // The contexts first, so that the held queries' timers go before them.
  asio::io_context asking;
  asio::io_context waiting;
  HeldQueries queries;
  VersionStatus status(queries.fn());
  config::Server server;
  server.Name = "lobby";
  std::shared_ptr<const protocol::Bytes> asked;
  std::shared_ptr<const protocol::Bytes> waited;
  const auto due = steady_clock::now() + 1h;
  asio::co_spawn(
      asking, [&]() -> asio::awaitable<void> { asked = co_await status.Answer(server, 47, kInterval, 5s, due); },
      asio::detached);
  // The query must be under way before the second ping starts, or there would be nothing to join.
  asking.poll();
  ASSERT_EQ(queries.asked.size(), 1u);
  // The second ping joins the query here, then waits on a thread of its own.
  asio::co_spawn(
      waiting, [&]() -> asio::awaitable<void> { waited = co_await status.Answer(server, 47, kInterval, 5s, due); },
      asio::detached);
  waiting.poll();
  std::thread other([&] { waiting.run(); });
  asking.restart();
  queries.answer(0, "answer");
  // Finishes the query on this thread, which must wake the ping in the other context. Without that
  // the other thread would wait out the hour until the deadline.
  asking.run();
  // The join also makes the other thread's write to waited visible here.
  other.join();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited, asked);
}

}  // namespace
}  // namespace corvane::health
