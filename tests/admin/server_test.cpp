/*
 * Runs the admin HTTP server on a loopback port in a background thread and talks to it over
 * blocking sockets from the test's thread. Each fixture starts Serve with its own limits, and the
 * echo handler shows which body the server read and which error it met. The tests send raw request
 * bytes, so they can break the framing, leave headers unfinished or announce bodies that never
 * come, and then check the reply and whether the connection stays open. TearDown stops the server
 * before the fixture's members are destroyed.
 */
#include "admin/server.hpp"

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/shutdown.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using corvane::admin::Request;
using corvane::admin::Response;

constexpr std::size_t kBodyLimit = 16;

// A server on a loopback port whose routes answer with what they were given: "PUT /x"
// reads its body and answers with it and the body's read error; "/refused" is refused
// with 401 from its headers; "/throw" fails in its handler; every other request is
// answered without its body. Runs on its own thread; the test is the client.
class AdminServer : public ::testing::Test {
 protected:
  void SetUp() override { start({.headerTimeout = std::chrono::seconds(60), .bodyLimit = kBodyLimit}); }

  // Listens before Serve is spawned, so a test may connect as soon as this returns: the system
  // queues the connection until the server accepts it. A derived SetUp calls this in place of the
  // base SetUp, because it is meant to run once per fixture.
  void start(corvane::admin::ServerOptions options) {
    listener_.open(tcp::v4());
    // Port 0 lets the system pick a free port; connect reads it back from local_endpoint.
    listener_.bind({asio::ip::address_v4::loopback(), 0});
    listener_.listen();
    // The router hands out pointers to handlers held by the fixture, so those must outlive the
    // sessions; TearDown joins the thread before they go.
    auto router = [this](const corvane::admin::RequestHeader& req, const corvane::admin::Client&) {
      if (req.target() == "/throw") return corvane::admin::Dispatch{.handler = &throwing_};
      if (req.target() == "/refused") {
        return corvane::admin::Dispatch{.refusal = corvane::admin::errorReply(http::status::unauthorized, "no")};
      }
      const bool reads = req.method() == http::verb::put && req.target() == "/x";
      return corvane::admin::Dispatch{.handler = &echo_, .readsBody = reads};
    };
    asio::co_spawn(context_,
                   corvane::admin::Serve(
                       listener_, router, shutdown_, [this] { return context_.get_executor(); }, options),
                   [this](std::exception_ptr, corvane::Status status) { served_.set_value(status.ok()); });
    thread_ = std::thread([this] { context_.run(); });
  }

  // The order matters: the signal ends Serve, the future waits for its result, and the join waits
  // until context_ has no work left. A std::thread destroyed while still joinable would terminate
  // the program.
  void TearDown() override {
    shutdown_.fire();
    EXPECT_TRUE(served_.get_future().get());
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(client_);
    socket.connect(listener_.local_endpoint());
    return socket;
  }

  // Sends raw request bytes and reads one reply.
  Response exchange(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes));
    Response res;
    http::read(socket, buffer_, res);
    return res;
  }

  // True when the server has closed the connection (what arrives first is end of file).
  bool closedByServer(tcp::socket& socket) {
    // Blocks until a byte, the end or an error arrives. A byte leaves ec clear and gives false. A
    // reset counts as closed because TCP may send one when a socket is closed with received data
    // still unread, as after a cut body.
    char byte;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context context_{1};
  asio::io_context client_;
  tcp::acceptor listener_{context_};
  corvane::net::ShutdownSignal shutdown_;
  std::promise<bool> served_;
  std::thread thread_;
  // http::read may take in bytes beyond the reply, and these wait here for the next read.
  boost::beast::flat_buffer buffer_;
  const corvane::admin::RequestHandler echo_ = [](const Request& req, const corvane::admin::Client&,
                                                  boost::system::error_code bodyError) -> asio::awaitable<Response> {
    Response res{http::status::ok, 11};
    // The bar keeps body and error text apart, so "|Success" means an empty body and no error.
    res.body() = req.body() + "|" + bodyError.message();
    res.prepare_payload();
    co_return res;
  };
  const corvane::admin::RequestHandler throwing_ = [](const Request&, const corvane::admin::Client&,
                                                      boost::system::error_code) -> asio::awaitable<Response> {
    throw std::runtime_error("handler broke");
    // Never reached, but a co_return is what makes this lambda a coroutine; without it the throw
    // would happen at the call and not while the result is awaited.
    co_return Response{};
  };
};

std::string put(std::string_view body) {
  std::string request = "PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  return request;
}

TEST_F(AdminServer, KeepsTheConnectionForBodiesUpToTheLimit) {
  tcp::socket socket = connect();
  const std::string exact(kBodyLimit, 'x');
  Response first = exchange(socket, put(exact));
  EXPECT_EQ(first.body(), exact + "|Success");
  EXPECT_TRUE(first.keep_alive());
  Response second = exchange(socket, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(second.body(), "|Success");
}

TEST_F(AdminServer, CutsALongerBodyAtTheLimitAndClosesAfterTheReply) {
  struct Case {
    std::string name;
    std::string request;
  };
  const std::string longer(kBodyLimit + 1, 'y');
  // The chunked body is two chunks of hexadecimal a, 10 bytes each, so the limit of 16 falls 6
  // bytes into the second chunk. The other case announces 17 bytes, one too many.
  const Case cases[] = {
      {"content-length", put(longer)},
      {"chunked",
       "PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\nyyyyyyyyyy\r\na\r\nyyyyyyyyyy\r\n0\r\n\r\n"},
  };
  std::string want(kBodyLimit, 'y');
  // The cut is not reported as an error: the handler gets 16 bytes and "Success", and the client
  // can tell by the closed connection.
  want += "|Success";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = connect();
    Response res = exchange(socket, c.request);
    EXPECT_EQ(res.body(), want);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(closedByServer(socket));
  }
}

TEST_F(AdminServer, HandsABrokenBodyToTheHandlerAsItsReadError) {
  tcp::socket socket = connect();
  // A chunk size that is not hexadecimal.
  Response res = exchange(socket, "PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::string want = "|";
  want += http::make_error_code(http::error::bad_chunk).message();
  EXPECT_EQ(res.body(), want);
  EXPECT_FALSE(res.keep_alive());
}

TEST_F(AdminServer, AnswersARequestWhoseRouteTakesNoBodyAtOnceAndClosesWhenABodyWasAnnounced) {
  struct Case {
    std::string name;
    std::string request;  // the headers only: no body byte is ever sent
    http::status want;
    bool keepAlive;
  };
  // A connection may stay open if no body was announced; otherwise bytes of the unread body could
  // be taken for the next request. A server that waited for the announced body would hang here,
  // since it never comes.
  const Case cases[] = {
      {"refused PUT with a length", "PUT /refused HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n",
       http::status::unauthorized, false},
      {"refused PUT expecting 100",
       "PUT /refused HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n"
       "Expect: 100-continue\r\n\r\n",
       http::status::unauthorized, false},
      {"GET with a chunked body", "GET /y HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", http::status::ok,
       false},
      {"refused GET without a body", "GET /refused HTTP/1.1\r\nHost: t\r\n\r\n", http::status::unauthorized, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = connect();
    Response res = exchange(socket, c.request);
    EXPECT_EQ(res.result(), c.want);
    EXPECT_EQ(res.keep_alive(), c.keepAlive);
    if (c.keepAlive) {
      EXPECT_EQ(exchange(socket, "GET /y HTTP/1.1\r\nHost: t\r\n\r\n").body(), "|Success");
    } else {
      EXPECT_TRUE(closedByServer(socket));
    }
  }
}

TEST_F(AdminServer, FailsTheBodyWhenAChunkLineOrTrailerOutgrowsTheReadBuffer) {
  // The letter f is a hexadecimal digit, so the chunk size never meets a bad character, and
  // without a line end it never finishes. The buffer runs full first, which gives buffer_overflow
  // and not bad_chunk.
  const std::string endless(64 * 1024, 'f');
  const std::string cases[] = {
      "PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + endless,
      "PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + endless,
  };
  std::string want = "|";
  want += http::make_error_code(http::error::buffer_overflow).message();
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    tcp::socket socket = connect();
    Response res = exchange(socket, request);
    EXPECT_EQ(res.body(), want);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(closedByServer(socket));
  }
}

TEST_F(AdminServer, ShutdownClosesOpenConnections) {
  tcp::socket idle = connect();
  EXPECT_EQ(exchange(idle, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body(), "|Success");
  // TearDown fires the same signal again, so a second fire has to be harmless.
  shutdown_.fire();
  EXPECT_TRUE(closedByServer(idle));
}

class AdminServerHeaderLimit : public AdminServer {
 protected:
  void SetUp() override { start({.headerTimeout = std::chrono::milliseconds(50), .bodyLimit = kBodyLimit}); }
};

TEST_F(AdminServerHeaderLimit, DisconnectsAClientThatDoesNotFinishItsHeaders) {
  tcp::socket slow = connect();
  // The blank line that ends the headers is missing, so the 50 ms limit has to end the connection.
  asio::write(slow, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n")));
  EXPECT_TRUE(closedByServer(slow));
}

class AdminServerConnectionCap : public AdminServer {
 protected:
  void SetUp() override {
    start({.headerTimeout = std::chrono::seconds(60), .bodyLimit = kBodyLimit, .maxConnections = 2});
  }
};

TEST_F(AdminServerConnectionCap, ClosesConnectionsBeyondTheCapAtOnceAndAdmitsNewOnesWhenOneEnds) {
  tcp::socket first = connect();
  tcp::socket second = connect();
  // An answer on each shows that both are counted before the third arrives.
  EXPECT_EQ(exchange(first, "GET /y HTTP/1.1\r\nHost: t\r\n\r\n").body(), "|Success");
  EXPECT_EQ(exchange(second, "GET /y HTTP/1.1\r\nHost: t\r\n\r\n").body(), "|Success");
  tcp::socket third = connect();
  EXPECT_TRUE(closedByServer(third));

  first.close();
  // The server counts the first one out once it has seen its end; until then a new
  // connection may still be turned away.
  bool served = false;
  // Each attempt uses a new socket and buffer, so nothing carries over from one that was turned
  // away. The error codes keep such an attempt from throwing, and the bound of 1000 ends the loop
  // should the place never be freed.
  for (int attempt = 0; attempt < 1000 && !served; ++attempt) {
    tcp::socket next = connect();
    boost::system::error_code ec;
    asio::write(next, asio::buffer(std::string_view("GET /y HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
    Response res;
    boost::beast::flat_buffer buffer;
    http::read(next, buffer, res, ec);
    served = !ec && res.body() == "|Success";
  }
  EXPECT_TRUE(served);
}

class AdminServerOneConnection : public AdminServer {
 protected:
  void SetUp() override {
    start({.headerTimeout = std::chrono::seconds(60),
           .bodyLimit = kBodyLimit,
           .maxConnections = 1,
           .sessionFailed = [this](std::exception_ptr failure) {
             // A promise takes one value, so a second failed session in the same test would throw
             // here.
             failed_.set_value(corvane::DescribeException(failure));
           }});
  }
  std::promise<std::string> failed_;
};

// A connection whose handler fails ends, its failure is reported, and it gives its place
// back: with room for one connection, the next one is served.
TEST_F(AdminServerOneConnection, AConnectionWhoseHandlerFailsEndsAndGivesItsPlaceBack) {
  tcp::socket failing = connect();
  asio::write(failing, asio::buffer(std::string_view("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n")));
  EXPECT_TRUE(closedByServer(failing));
  // get waits for the report, which may come after the client has seen the close.
  EXPECT_EQ(failed_.get_future().get(), "handler broke");

  tcp::socket next = connect();
  boost::system::error_code ec;
  asio::write(next, asio::buffer(std::string_view("GET /y HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
  Response res;
  http::read(next, buffer_, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "|Success");
}

}  // namespace
