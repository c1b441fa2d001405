// The client connection layer against a running vuskd on loopback.
//
// Ratios:
//   BM_Client_AsyncListRoundTrip / BM_Client_Anchor_RawListPlusSignVerify
//     (goal <= 1.2): the async LIST round trip beside the same request
//     pre-built and sent on a raw socket plus one sign and one verify.
//   BM_Client_AsyncListRoundTrip/quib / BM_Client_AsyncListRoundTrip/tcp
//     (goal <= 2).
//   BM_Client_ManyConnections: 64 async connections x 200 LISTs, all
//     replies counted (requests/s in the "requests" counter).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace {

using namespace vusk;
using namespace vusk::client;
using namespace vusk::client::async_io;

// The built vuskd on a temporary directory, listening where `binds` say;
// its announced listeners are read from its output.
class BenchDaemon {
 public:
  static constexpr std::string_view kRing0Token = "quaz";  // the default bootstrap token

  explicit BenchDaemon(std::vector<std::string> binds) {
    char dir_template[] = "/tmp/vusk-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    std::vector<std::string> argv{VUSKD_BINARY, "--path", dir_ + "/repo"};
    for (const std::string& b : binds) {
      argv.push_back("--bind");
      argv.push_back(b);
    }
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid_, VUSKD_BINARY, &actions, nullptr, c_argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reads the output up to the listener line, then drains the rest.
    std::string text;
    char buf[4096];
    constexpr std::string_view kListen = "VUSKD_LISTEN=";
    while (pid_ > 0) {
      const auto at = text.find(kListen);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        std::string value = text.substr(at + kListen.size(), text.find('\n', at) - at - kListen.size());
        for (std::size_t from = 0; from <= value.size();) {
          const std::size_t comma = std::min(value.find(',', from), value.size());
          listen_.push_back(value.substr(from, comma - from));
          from = comma + 1;
        }
        break;
      }
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    drain_ = std::thread([fd = out[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }
  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // "tcp+127.0.0.1:N" for "tcp"; empty without such a listener.
  std::string endpoint(std::string_view scheme) const {
    for (const std::string& l : listen_) {
      if (l.starts_with(std::string(scheme) + "+")) return l;
    }
    return {};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<std::string> listen_;
  std::thread drain_;
};

BenchDaemon& bench_daemon() {
  static BenchDaemon daemon({"tcp+127.0.0.1:0"});
  return daemon;
}

// A second daemon for QUIB, started only when its benchmark runs.
BenchDaemon& quib_daemon() {
  static BenchDaemon daemon({"quib+127.0.0.1:0"});
  return daemon;
}

const std::string kMark = "\xF0\x9F\x96\xA7";

// The ring0 member of the bootstrap token, resolved once (its Argon2 work
// is not what is measured); anyone may not LIST "//".
Signer ring0_signer(BenchDaemon& daemon, const char* scheme) {
  static std::map<BenchDaemon*, Signer> resolved;
  auto found = resolved.find(&daemon);
  if (found != resolved.end()) return found->second;
  Signer signer =
      Signer::parse("ring1:ring0|" + std::string(BenchDaemon::kRing0Token)).value();
  auto client = connect(parse_via(daemon.endpoint(scheme)).value(), signer);
  if (client && client->hello()) signer = client->signer;
  resolved.emplace(&daemon, signer);
  return signer;
}

void run_coroutine(asio::io_context& io, asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void BM_Client_AsyncListRoundTrip(benchmark::State& state, const char* scheme) {
  const std::string target = std::string_view(scheme) == "quib" ? quib_daemon().endpoint(scheme)
                                                                 : bench_daemon().endpoint(scheme);
  if (target.empty()) {
    state.SkipWithError("the daemon has no listener of this scheme");
    return;
  }
  BenchDaemon& daemon = std::string_view(scheme) == "quib" ? quib_daemon() : bench_daemon();
  const Signer signer = ring0_signer(daemon, scheme);
  asio::io_context io;
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await connect_via(parse_via(target).value(), signer);
    if (!conn) {
      state.SkipWithError(conn.error().to_string().c_str());
      co_return;
    }
    VuskRequest warm{VuskRequest::List{"//"}};
    (void)co_await conn->send(std::move(warm));
    for (auto _ : state) {
      VuskRequest list{VuskRequest::List{"//"}};
      auto listed = co_await conn->send(std::move(list));
      if (!listed) {
        state.SkipWithError(listed.error().to_string().c_str());
        break;
      }
    }
  }());
}
BENCHMARK_CAPTURE(BM_Client_AsyncListRoundTrip, tcp, "tcp")->UseRealTime();
BENCHMARK_CAPTURE(BM_Client_AsyncListRoundTrip, quib, "quib")->UseRealTime();

// The anchor: the same request built once and sent on a plain socket, its
// reply read by its Data-Length, plus the signature work a request costs
// (one Seal signed, one verified).
void BM_Client_Anchor_RawListPlusSignVerify(benchmark::State& state) {
  auto client = connect(parse_via(bench_daemon().endpoint("tcp")).value(),
                        ring0_signer(bench_daemon(), "tcp"));
  if (!client || !client->hello()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string request = client->build_request_bytes(kMark + "LIST", "//").value();
  const packet::KeyTexts key = packet::generate_signing_verifying_pair();
  // The blocking client's TCP stream is a plain socket: the request goes
  // out as pre-built bytes and the reply is read by its Data-Length.
  for (auto _ : state) {
    if (!client->stream.write_all(request)) {
      state.SkipWithError("write failed");
      break;
    }
    auto reply = client->read_packet_bytes();
    if (!reply) {
      state.SkipWithError(reply.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
    auto sealed = packet::create_seal(key.signing_key, "repo", kMark + "LIST", "home/anyone/S",
                                      packet::Tai::now().text(), {}, "//");
    auto verified = packet::read_packet(std::move(*sealed));
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_Client_Anchor_RawListPlusSignVerify)->UseRealTime();

void BM_Client_ManyConnections(benchmark::State& state) {
  constexpr int kConnections = 64;
  constexpr int kRequests = 200;
  const std::string target = bench_daemon().endpoint("tcp");
  const Signer signer = ring0_signer(bench_daemon(), "tcp");
  std::size_t answered = 0;
  for (auto _ : state) {
    asio::io_context io;
    int done = 0;
    for (int c = 0; c < kConnections; ++c) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto conn = co_await connect_via(parse_via(target).value(), signer);
            if (conn) {
              for (int i = 0; i < kRequests; ++i) {
                VuskRequest list{VuskRequest::List{"//"}};
                auto listed = co_await conn->send(std::move(list));
                if (listed) ++answered;
              }
            }
            ++done;
          },
          asio::detached);
    }
    io.run();
    benchmark::DoNotOptimize(done);
  }
  if (answered != static_cast<std::size_t>(state.iterations()) * kConnections * kRequests) {
    state.SkipWithError("requests lost");
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Client_ManyConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
