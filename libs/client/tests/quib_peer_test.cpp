// The QUIB client paths against a QUIB server endpoint in the test that
// plays a daemon: its handshake carries a greeting, each complete request
// on a stream gets a reply, a WATCH gets a stream of lines.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/quib/server_endpoint.hpp"

namespace vusk::client {
namespace {

using namespace async_io;

// Opening line the daemon writes before its WATCH event lines; the watch channels later receive
// only the two "+" lines.
const std::string kMarkB = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B";

// Answers every whole request packet on a stream: a WATCH with the
// opening line and two event lines, anything else with a Null reply
// naming the command.
class DaemonApp : public quib::ServerApp {
 public:
  // Guards session_ids and locations, which the io thread appends to while the test thread reads
  // them after its calls.
  std::mutex mu;
  std::vector<std::string> session_ids;
  std::vector<std::string> locations;

  // Adds one entry per established connection; a missing session id is stored as "", so the count
  // still matches the connections.
  void on_established(quib::Connection& conn) override {
    auto id = quib::session_id(conn.session());
    std::lock_guard lock(mu);
    session_ids.push_back(id ? *id : "");
  }

  // Drains everything readable on the stream into that stream's buffer, then cuts off and answers
  // each complete packet in turn, leaving a partial tail for the next call.
  void on_stream(quib::Connection& conn, std::int64_t stream) override {
    std::string& buffer = buffers_[stream];
    std::uint8_t buf[16384];
    while (const std::size_t n = conn.read(stream, buf)) buffer.append(reinterpret_cast<char*>(buf), n);
    for (;;) {
      auto end = internal::packet_end(buffer);
      // Both an error and a "need more bytes" result stop here; the incomplete packet stays
      // buffered until more data arrives.
      if (!end || !*end) return;
      const std::string request = buffer.substr(0, **end);
      buffer.erase(0, **end);
      auto packet = packet::read_packet_view(request);
      // A packet that cannot be read ends the processing of this stream without a reply.
      if (!packet) return;
      const std::string app(packet->header("App").value_or(""));
      {
        std::lock_guard lock(mu);
        // Records one Location per request, so tests can count the requests that reached the
        // daemon and compare the session id inside each.
        locations.emplace_back(packet->header("Location").value_or(""));
      }
      std::string reply;
      if (app == "\xF0\x9F\x96\xA7WATCH") {
        reply = kMarkB + "\n+ //g/a/one\n+ //g/a/two\n";
      } else {
        // The reply text names the command, so the client side can tell which request was
        // answered.
        reply = packet::create_null_with_headers({{"Status", "ok"}}, "answered " + app + "\n").value();
      }
      conn.write(stream, as_bytes(reply));
    }
  }

 private:
  // Keyed by stream id so that bytes from interleaved streams never mix in one buffer.
  std::map<std::int64_t, std::string> buffers_;
};

struct QuibDaemon {
  // The work guard keeps io.run() on the worker thread from returning while the endpoint has no
  // pending work.
  QuibDaemon() : guard(asio::make_work_guard(io)) {
    Bytes32 k;
    k.fill(5);
    auto config = quib::VuskServerConfig::create(
        packet::create_null_with_headers({{"Repo-Name", "quibrepo"}, {"Seal-By", "0"}}, "").value());
    // Port 0 lets the system choose a free port; target() reads the chosen port back.
    auto bound = quib::ServerEndpoint::bind(io, "127.0.0.1", 0, *config,
                                            std::make_shared<quib::VuskHandshakeTokenKey>(k),
                                            std::make_shared<quib::VuskHmacKey>(k), {}, app);
    EXPECT_TRUE(bound);
    endpoint = std::move(*bound);
    thread = std::thread([this] { io.run(); });
  }
  // Stops and destroys the endpoint, then drops the guard so the loop can end, stops the loop, and
  // joins the thread before the members go away.
  ~QuibDaemon() {
    endpoint->stop();
    endpoint.reset();
    guard.reset();
    io.stop();
    thread.join();
  }
  std::string target() const { return "quib+127.0.0.1:" + std::to_string(endpoint->port()); }

  // Declared first, so it is built before the endpoint that is given it and destroyed after the
  // endpoint.
  DaemonApp app;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::unique_ptr<quib::ServerEndpoint> endpoint;
  std::thread thread;
};

TEST(QuibBlocking, GreetingFromTheHandshakeAndOneStream) {
  QuibDaemon daemon;
  auto client = connect(parse_via(daemon.target()).value(), Signer::anyone());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->greeting);
  EXPECT_EQ(client->greeting->repo_name, "quibrepo");
  const std::string sid = client->greeting->session_id;
  // The session id taken from the handshake greeting has 45 characters and starts with "Q#".
  EXPECT_EQ(sid.size(), 45u);
  EXPECT_TRUE(sid.starts_with("Q#"));
  // Sends two requests over one connection; each must get its own reply.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->send("\xF0\x9F\x96\xA7LIST", "//"));
    auto reply = client->read_packet_bytes();
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto packet = internal::accept_packet(std::move(*reply), std::nullopt);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data(), "answered \xF0\x9F\x96\xA7LIST\n");
  }
  std::lock_guard lock(daemon.app.mu);
  // Only one session was established for both requests, so they shared the one connection.
  ASSERT_EQ(daemon.app.session_ids.size(), 1u);
  EXPECT_EQ(daemon.app.session_ids[0], sid);
  ASSERT_EQ(daemon.app.locations.size(), 2u);
  // The Location is made of the greeting's repo name, the signer name "anyone" and the session id.
  EXPECT_EQ(daemon.app.locations[0], "quibrepo/anyone/" + sid);
}

TEST(QuibBlocking, AdhocSignerIsResolvedWhenFirstSealing) {
  QuibDaemon daemon;
  // The connect proves the signer resolves but keeps it as given; the
  // first request resolves it against the handshake's greeting.
  auto client = connect(parse_via(daemon.target()).value(), Signer::parse("ring1:someone|pw").value());
  ASSERT_TRUE(client) << client.error().to_string();
  // Right after connect the signer still holds the ad hoc variant it was given.
  EXPECT_TRUE(std::holds_alternative<Ring1AdhocSigner>(client->signer.variant()));
  auto request = client->build_request_bytes("\xF0\x9F\x96\xA7LIST", "//");
  ASSERT_TRUE(request) << request.error().to_string();
  // Building the first request has replaced it with the resolved Ring1Signer.
  EXPECT_TRUE(std::holds_alternative<Ring1Signer>(client->signer.variant()));
}

// Runs a coroutine to completion on a fresh io_context; an exception from it is rethrown out of
// io.run(), so a failure inside surfaces in the test.
template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(QuibAsync, RequestsHelloAndTwoWatchesShareTheSession) {
  QuibDaemon daemon;
  std::vector<std::string> first, second;
  std::string sid;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await connect_via(parse_via(daemon.target()).value(), Signer::anyone());
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().to_string());
    if (!conn) co_return;
    sid = conn->quib()->greeting().session_id;
    VuskRequest hello{VuskRequest::Hello{}};
    auto greeted = co_await conn->send(std::move(hello));
    EXPECT_TRUE(greeted);
    if (greeted) {
      // The Hello reply carries the handshake's session id; the count of three locations below
      // shows that no Hello request reached the daemon.
      EXPECT_EQ(std::get<std::shared_ptr<Greeting>>(greeted->kind)->session_id, sid);
    }
    VuskRequest list{VuskRequest::List{"//"}};
    auto listed = co_await conn->send(std::move(list));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().to_string());
    if (listed) {
      EXPECT_EQ(std::get<VuskResponse::Lines>(listed->kind).text, "answered \xF0\x9F\x96\xA7LIST\n");
    }
    // Each watch gets its own channel with capacity 1, so both must see the same two lines
    // independently.
    auto [tx1, rx1] = make_line_channel(ex, 1);
    auto [tx2, rx2] = make_line_channel(ex, 1);
    EXPECT_TRUE(conn->watch("//g/", std::move(tx1)));
    EXPECT_TRUE(conn->watch("//g/", std::move(tx2)));
    // Collects lines until two have arrived or the channel closes; an empty result means it
    // closed.
    while (first.size() < 2) {
      auto line = co_await rx1.receive();
      if (!line) break;
      first.push_back(*line);
    }
    while (second.size() < 2) {
      auto line = co_await rx2.receive();
      if (!line) break;
      second.push_back(*line);
    }
    // Ends the watch streams too; otherwise run() waits for the QUIC idle
    // time-out.
    conn->close();
  });
  const std::vector<std::string> expected = {"+ //g/a/one", "+ //g/a/two"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  std::lock_guard lock(daemon.app.mu);
  EXPECT_EQ(daemon.app.session_ids.size(), 1u);
  ASSERT_EQ(daemon.app.locations.size(), 3u);  // LIST and two WATCHes, no HELLO
  for (const std::string& location : daemon.app.locations) EXPECT_EQ(location, "quibrepo/anyone/" + sid);
}

}  // namespace
}  // namespace vusk::client
