// The daemon's own-reply commands over real TCP loopback sessions on a
// filesystem repository, each beside its anchor in this binary:
//
//   BM_Commands_Store1KiBPlex / BM_Commands_Anchor_StoreVerifySign   goal <= 1.5
//     one STORE of a 1 KiB Plex on one session, against a direct
//     Repository::store of the same Plex plus one Seal verified and one
//     signed (the request's and the reply's signature work)
//   BM_Commands_Exchange1000Need / BM_Commands_Anchor_1000Gets        goal <= 0.3
//     one EXCHANGE of 1,000 NEED lines (all SEND), against 1,000 GET round
//     trips of the same coordinates
//   BM_Commands_Relay64MiB8Subscribers / BM_Commands_Anchor_TcpLoopback8
//     64 MiB published in 1 MiB segments to 8 STREAM_SUB subscribers (each
//     segment also stored), against the same bytes sent over 8 loopback
//     TCP connections
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session_testing.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"

namespace {

using namespace vusk;
using vuskd::testing::SessionServer;
using vuskd::testing::TestClient;

const std::string kMark = "\xF0\x9F\x96\xA7";

// Walks the headers in order and returns the value of the first one whose name matches exactly. It
// returns an empty string when none matches, so a reply without Session-ID leaves `sid` empty and
// later requests carry just "localhost/ring0/".
std::string header(const std::string& packet, std::string_view name) {
  packet::Headers headers(packet);
  while (auto h = headers.next()) {
    if (h->name == name) return std::string(h->value);
  }
  return "";
}

// Gives an empty string when the packet cannot be split into headers and data, so the
// `starts_with` checks below fail instead of reading a missing body.
std::string data_of(const std::string& packet) {
  const auto split = packet::try_headers_data(packet);
  return split ? std::string(split->data) : std::string();
}

// Takes the first ten characters of the current TAI text as seconds, adds `seconds`, and zero-pads
// the sum back to ten digits. It keeps everything after the separator at index 10, and the format
// puts the ':' back. For example, "1234567890:000000005" with -100 becomes "1234567790:000000005".
std::string tai_offset(long seconds) {
  const packet::Tai now = packet::Tai::now();
  const long s = std::stol(std::string(now.text().substr(0, 10))) + seconds;
  return fmt::format("{:010}:{}", s, now.text().substr(11));
}

// One filesystem repository served on loopback, and the ring0 member key.
struct Daemon {
  // Members are built in declaration order: `dir`, `io`, then `work`. So the guard wraps an
  // already built context, and `repo` and `server` are set in the body once those exist.
  Daemon() : work(asio::make_work_guard(io)) {
    repo = vuskd::repository::FilesystemRepository::new_with_phc(dir.path() + "/repo", {},
                                                                 io.get_executor())
               .value();
    server = std::make_unique<SessionServer>(io, repo, vuskd::testing::make_config(), 4, 4);
    const auto pair = vuskd::keys::ring0_default_keypair(*repo).value();
    namespace bs = vuskd::repository::bootstrap;
    // The ring0 password token is derived from the default ring0 token and a salt made from
    // "ring0" and this repository's ring0 verification key.
    const std::string token =
        bs::compute_derived_token(bs::kDefaultRing0Token,
                                  bs::password_salt("ring0", pair.verification_key), {})
            .value();
    const std::string secret = fmt::format("{}/ring0/{}", token, pair.verification_key);
    ring0_key = vsb3::t_b64a_h3_encode('&', vsb3::derive_key_from_secret(as_bytes(secret)).value());
  }

  // A greeted client and its session id.
  std::pair<TestClient, std::string> connect() {
    // Greets with an unsigned null packet whose App is HELLO. The Session-ID header of the reply
    // is what `request` later puts into the signer path.
    TestClient client = TestClient::tcp(server->tcp_port());
    const std::string hello =
        packet::create_null_with_headers({{"App", kMark + "HELLO"}}, "").value();
    const std::string sid = header(client.roundtrip(hello).value(), "Session-ID");
    return {std::move(client), sid};
  }

  // Each call signs a fresh Seal with the ring0 key and the current TAI time. Building a request
  // therefore costs one signature wherever it is called.
  std::string request(std::string_view app, std::string_view data, const std::string& sid) {
    return packet::create_seal(ring0_key, "repo", kMark + std::string(app),
                               "localhost/ring0/" + sid, packet::Tai::now().text(), {}, data)
        .value();
  }

  // Declared first so its path exists before `repo` is opened under it.
  vuskd::testing::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<vuskd::repository::FilesystemRepository> repo;
  std::unique_ptr<SessionServer> server;
  std::string ring0_key;
};

// Allocated once and never deleted, so the server and its context stay alive for every benchmark
// and nothing is torn down at exit.
Daemon& daemon_instance() {
  static Daemon* const d = new Daemon();
  return *d;
}

// Each body is `size` bytes of 'p' with the decimal index written over its start. For example,
// size 1024 and i 37 give "37" followed by 1022 'p'. The timestamp is `tai_base - i` seconds from
// now, so each later plex is one second older and all bodies differ.
std::vector<std::string> plexes(std::string_view location, int count, std::size_t size,
                                long tai_base) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string data(size, 'p');
    const std::string tag = std::to_string(i);
    data.replace(0, tag.size(), tag);
    out.push_back(
        packet::create_plex("g", "bench", location, tai_offset(tai_base - i), {}, data).value());
  }
  return out;
}

void BM_Commands_Store1KiBPlex(benchmark::State& state) {
  Daemon& d = daemon_instance();
  auto [client, sid] = d.connect();
  // 512 distinct plexes are built outside the timed loop. From iteration 513 on, the loop stores
  // plexes the daemon already holds.
  const std::vector<std::string> pool = plexes("store", 512, 1024, -100);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& plex = pool[i++ % pool.size()];
    auto reply = client.roundtrip(d.request("STORE", plex, sid));
    // A reply body starting with "P." counts as a stored Plex. Any transport error or other body
    // stops the run.
    if (!reply || !data_of(*reply).starts_with("P.")) {
      state.SkipWithError("STORE failed");
      break;
    }
  }
}
BENCHMARK(BM_Commands_Store1KiBPlex)->UseRealTime();

void BM_Commands_Anchor_StoreVerifySign(benchmark::State& state) {
  Daemon& d = daemon_instance();
  const std::vector<std::string> pool = plexes("anchor", 512, 1024, -100);
  const vuskd::acl::Identity internal{vuskd::acl::Internal{}};
  const auto repo_key = vuskd::keys::ring0_default_keypair(*d.repo).value();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& plex = pool[i++ % pool.size()];
    // The request is built inside the loop, so its signing is timed here as well. It carries a
    // fixed session id because no session exists on this path.
    const std::string request = d.request("STORE", plex, "1700000000:000000000");
    // Parses the request, then stores the plex directly with the internal identity. Last, it signs
    // a Seal shaped like a STORE reply, so every iteration performs the same steps as a served
    // STORE, minus the socket.
    benchmark::DoNotOptimize(packet::read_packet_view(request));
    benchmark::DoNotOptimize(d.repo->store(plex, internal));
    benchmark::DoNotOptimize(packet::create_seal(repo_key.signing_key, "repo", kMark + "STORE",
                                                 "localhost/0", packet::Tai::now().text(), {},
                                                 "P.hash\nB.hash\n"));
  }
}
BENCHMARK(BM_Commands_Anchor_StoreVerifySign);

// 1,000 stored coordinates for the EXCHANGE and GET benchmarks.
const std::vector<std::string>& stored_coordinates() {
  // Runs once, on the first call from either benchmark. It stores 1000 small plexes at x0..x999,
  // all stamped 50 seconds in the past, ignoring store errors, and returns their "//g/bench/x<i>"
  // names.
  static const std::vector<std::string> coordinates = [] {
    Daemon& d = daemon_instance();
    const vuskd::acl::Identity internal{vuskd::acl::Internal{}};
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      const std::string location = fmt::format("x{}", i);
      const std::string plex =
          packet::create_plex("g", "bench", location, tai_offset(-50), {}, "small").value();
      (void)d.repo->store(plex, internal);
      out.push_back("//g/bench/" + location);
    }
    return out;
  }();
  return coordinates;
}

void BM_Commands_Exchange1000Need(benchmark::State& state) {
  Daemon& d = daemon_instance();
  const std::vector<std::string>& coordinates = stored_coordinates();
  std::string lines;
  // All 1000 NEED lines go in one request body, built once outside the timed loop.
  for (const std::string& c : coordinates) lines += "NEED " + c + "\n";
  auto [client, sid] = d.connect();
  for (auto _ : state) {
    client.send(d.request("EXCHANGE", lines, sid));
    // The reply stream must be one PENDING, then one reply per coordinate (only checked to
    // arrive), then FIN. Reading in that order keeps the next iteration aligned with the stream.
    bool ok = data_of(client.read_reply().value()).starts_with("PENDING");
    for (std::size_t i = 0; ok && i < coordinates.size(); ++i) ok = client.read_reply().has_value();
    ok = ok && data_of(client.read_reply().value()).starts_with("FIN");
    if (!ok) {
      state.SkipWithError("EXCHANGE failed");
      break;
    }
  }
}
BENCHMARK(BM_Commands_Exchange1000Need)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Commands_Anchor_1000Gets(benchmark::State& state) {
  Daemon& d = daemon_instance();
  const std::vector<std::string>& coordinates = stored_coordinates();
  auto [client, sid] = d.connect();
  for (auto _ : state) {
    for (const std::string& c : coordinates) {
      // 1000 sequential signed round trips per iteration. `return` leaves the timed loop too,
      // since nothing after it needs to run.
      if (!client.roundtrip(d.request("GET", c, sid))) {
        state.SkipWithError("GET failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_Commands_Anchor_1000Gets)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kSubscribers = 8;
// The segment is 1 MiB and there are 64 of them, so 64 MiB is relayed per iteration.
constexpr std::size_t kSegment = 1 << 20;
constexpr int kSegments = 64;

void BM_Commands_Relay64MiB8Subscribers(benchmark::State& state) {
  Daemon& d = daemon_instance();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new location per iteration gives each publication its own stream name.
    const std::string location = "live" + std::to_string(run++);
    const std::string name = "//g/bench/" + location;
    std::string stream;
    // Bodies are kept 512 bytes under a segment. Each plex is converted to its trailer form and
    // appended, and the result is the byte stream the publisher writes.
    for (const std::string& plex : plexes(location, kSegments, kSegment - 512, -200)) {
      packet::packet_to_trailer(packet::read_packet_view(plex).value(),
                                [&](std::string_view bytes) -> Result<void> {
                                  stream += bytes;
                                  return {};
                                })
          .value();
    }
    auto [pub, pub_sid] = d.connect();
    pub.send(d.request("STREAM_PUB", name, pub_sid));
    (void)pub.read_reply();
    pub.send(stream.substr(0, 1));
    std::vector<TestClient> subs;
    for (int i = 0; i < kSubscribers; ++i) {
      auto [sub, sid] = d.connect();
      sub.send(d.request("STREAM_SUB", name, sid));
      (void)sub.read_exactly(1);
      subs.push_back(std::move(sub));
    }
    state.ResumeTiming();
    std::vector<std::thread> readers;
    // Each reader writes only its own slot, so no lock is needed.
    std::vector<std::size_t> got(kSubscribers);
    for (int i = 0; i < kSubscribers; ++i) {
      readers.emplace_back([&, i] { got[i] = subs[i].read_to_eof().size() + 1; });
    }
    pub.send(std::string_view(stream).substr(1));
    // Closing the publisher's write side is what lets each subscriber's `read_to_eof` return.
    pub.shutdown_write();
    for (std::thread& t : readers) t.join();
    for (std::size_t n : got) {
      if (n != stream.size()) state.SkipWithError("a subscriber missed bytes");
    }
    // Adds this iteration's stream size times 8 subscribers to the running total.
    state.SetBytesProcessed(state.bytes_processed() +
                            static_cast<std::int64_t>(stream.size()) * kSubscribers);
  }
}
BENCHMARK(BM_Commands_Relay64MiB8Subscribers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Commands_Anchor_TcpLoopback8(benchmark::State& state) {
  // Same volume as the relay: 1 MiB × 64 = 67108864 bytes of 'r'.
  const std::string bytes(static_cast<std::size_t>(kSegment) * kSegments, 'r');
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener binds port 0. `getsockname` then fills `addr` with the port the kernel chose,
    // which the clients connect to.
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, kSubscribers);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> senders;
    std::vector<std::thread> readers;
    for (int i = 0; i < kSubscribers; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Connecting and accepting one client at a time pairs each accepted socket with the client
      // just connected.
      senders.push_back(::accept(listener, nullptr, nullptr));
      readers.emplace_back([client] {
        std::vector<char> buffer(262144);
        while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
        }
        ::close(client);
      });
    }
    // One writer, chunk by chunk to every receiver, as the relay does.
    for (std::size_t at = 0; at < bytes.size(); at += 262144) {
      for (int s : senders) {
        // 67108864 / 262144 = 256 full chunks, so `substr` never shortens the last one. The inner
        // loop resends what a partial `send` left.
        std::string_view chunk = std::string_view(bytes).substr(at, 262144);
        while (!chunk.empty()) {
          // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. `n <= 0`
          // drops the rest of that chunk for that receiver.
          const ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          chunk.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
    // Closing the senders first gives each reader EOF, without which the joins below would never
    // return.
    for (int s : senders) ::close(s);
    for (std::thread& t : readers) t.join();
    ::close(listener);
    state.SetBytesProcessed(state.bytes_processed() +
                            static_cast<std::int64_t>(bytes.size()) * kSubscribers);
  }
}
BENCHMARK(BM_Commands_Anchor_TcpLoopback8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
