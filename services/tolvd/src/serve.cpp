// The serve loop and the connection task: the one translation unit of the
// server's coroutines.
#include "vusk/tolvd/serve.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/tolvd/fetch.hpp"
#include "vusk/tolvd/frame_reader.hpp"
#include "vusk/tolvd/http_packets.hpp"
#include "vusk/tolvd/limits.hpp"
#include "vusk/tolvd/serve_protocol.hpp"

namespace vusk::tolvd {
namespace {

using asio::ip::tcp;

// The text of a failure reply, "<reply word> <type> <detail>".
std::string error_text(std::string_view type, std::string_view detail) {
  return fmt::format("{} {} {}", wire::reply::kError, type, detail);
}
// Same shape as error_text, but with the fatal reply word.
std::string fatal_text(std::string_view type, std::string_view detail) {
  return fmt::format("{} {} {}", wire::reply::kFatal, type, detail);
}
// Awaits with this token return (error_code, value) tuples instead of throwing, so each failure is
// handled where it happens.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptBackOff = std::chrono::milliseconds(10);

// System errors go through os_error_text; other categories use their own message.
std::string system_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// One connection: its socket, its framing and what it keeps between
// requests.
class Connection {
 public:
  // head_timer_ is built from socket_'s executor. This works because socket_ is declared first and
  // so is initialized first.
  Connection(tcp::socket socket, std::shared_ptr<const ServeConfig> config)
      : socket_(std::move(socket)), config_(std::move(config)), head_timer_(socket_.get_executor()) {}

  // Serves requests until the peer stops or a failure ends the session. On failure it sends a
  // fatal null packet if one can be built, then shuts down and closes the socket.
  asio::awaitable<void> run() {
    Result<void> session = co_await serve();
    if (!session) {
      // The connection ends either way; a failed last write changes nothing.
      if (auto fatal = null_reply(fatal_text(wire::kInvalid, session.error().message()))) {
        co_await asio::async_write(socket_, asio::buffer(*fatal), kTuple);
      }
    }
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  struct EndOfStream {};
  using Read = std::variant<std::string, EndOfStream>;

  // Closes the connection unless the head of the packet being waited for
  // is complete by the time-out. A peer that never finishes a head would
  // otherwise hold its descriptor for good.
  void arm_head_timer() {
    head_armed_ = true;
    head_timer_.expires_after(config_->head_timeout);
    // A firing timer cancels the socket's pending read rather than closing it, so read_packet
    // wakes and sees timed_out_.
    head_timer_.async_wait([this](const asio::error_code& ec) {
      // Cancelled, or already queued when the head completed.
      if (ec || !head_armed_) return;
      timed_out_ = true;
      asio::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  asio::awaitable<Result<Read>> read_packet() {
    arm_head_timer();
    for (;;) {
      FrameReader::Next next = reader_.next(eof_);
      // The timer guards only the head. It stops once the reader yields anything but NeedMore, or
      // has moved into the data, whose length the head already fixed.
      if (next.kind != FrameReader::Kind::NeedMore || reader_.in_data()) {
        head_armed_ = false;
        head_timer_.cancel();
      }
      switch (next.kind) {
        case FrameReader::Kind::Packet:
          co_return Read(std::move(next.bytes));
        case FrameReader::Kind::End:
          co_return Read(EndOfStream{});
        case FrameReader::Kind::Error:
          co_return fail(std::move(next.bytes));
        case FrameReader::Kind::NeedMore:
          break;
      }
      const auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch_), kTuple);
      // A read cut short by the timer is treated as end of stream rather than as an error, so no
      // fatal reply is sent.
      if (timed_out_) co_return Read(EndOfStream{});
      if (ec == asio::error::eof) {
        // The next call to next(true) then returns End, or a framing error for a partial packet.
        eof_ = true;
      } else if (ec) {
        co_return fail(system_text(ec));
      } else {
        reader_.append(std::string_view(scratch_.data(), n));
      }
    }
  }

  // Writes all of `bytes`; a failure is `what` and the system's text.
  asio::awaitable<Result<void>> write(std::string_view bytes, std::string_view what) {
    // async_write completes only after all bytes are written or an error occurs.
    const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
    (void)n;
    if (ec) co_return fail("{}: {}", what, system_text(ec));
    co_return Result<void>();
  }

  asio::awaitable<Result<void>> send_null(std::string_view text) {
    auto null = null_reply(text);
    if (!null) co_return Unexpected(std::move(null).error());
    co_return co_await write(*null, "write null packet");
  }

  asio::awaitable<Result<void>> serve() {
    // The first packet must be a HELLO. An empty connection ends quietly, and any other packet
    // gets a fatal reply before the connection ends.
    auto first = co_await read_packet();
    if (!first) co_return Unexpected(std::move(first).error());
    if (std::holds_alternative<EndOfStream>(*first)) co_return Result<void>();
    auto hello = packet::read_packet(std::move(std::get<std::string>(*first)));
    if (!hello) co_return fail("HELLO packet: {}", hello.error().message());
    if (!is_hello(*hello)) {
      if (auto r = co_await send_null(fatal_text(wire::kInvalid, "expected HELLO")); !r) {
        co_return r;
      }
      co_return Result<void>();
    }
    // The session id is the current TAI time text, reused in every exchange reply.
    session_id_ = std::string(packet::Tai::now().text());
    auto greeting =
        build_greeting(session_id_, config_->repo_name, config_->verification_key);
    if (!greeting) co_return Unexpected(std::move(greeting).error());
    if (auto r = co_await write(*greeting, "write hello response"); !r) co_return r;

    for (;;) {
      auto next = co_await read_packet();
      if (!next) co_return Unexpected(std::move(next).error());
      if (std::holds_alternative<EndOfStream>(*next)) co_return Result<void>();
      auto request = packet::read_packet(std::move(std::get<std::string>(*next)));
      // A bad request gets an error null packet and the loop goes on; only a failed read, a failed
      // write or a failed reply build ends the session.
      Result<void> answered;
      if (!request) {
        answered = co_await send_null(error_text(wire::kInvalid, request.error().message()));
      } else if (request->packet_type() != packet::PacketType::Seal) {
        answered = co_await send_null(error_text(wire::kInvalid, "expected seal"));
      } else if (auto parsed = parse_seal_request(*request); !parsed) {
        answered = co_await send_null(error_text(wire::kInvalid, parsed.error().message()));
      } else if (parsed->command.starts_with(kGetCommand)) {
        answered = co_await handle_get(parsed->target);
      } else if (parsed->command.starts_with(kExchangeCommand)) {
        answered = co_await handle_exchange(parsed->target);
      } else {
        answered = co_await send_null(error_text(wire::kInvalid, "bad command/session"));
      }
      if (!answered) co_return answered;
    }
  }

  asio::awaitable<Result<void>> handle_get(const std::string& target) {
    // A chunk stored by an earlier get on this connection is served straight from the cache.
    if (const std::string* blob = lookup_cached_blob_packet(cache_, target)) {
      co_return co_await write(*blob, "write cached packet");
    }
    // A blob address that is not in the cache is not fetched; it gets a not-found reply.
    if (bridge_address_hash(target)) {
      co_return co_await send_null(error_text(wire::kNotFound, "blob"));
    }
    const auto http = resolve_http_coordinate(target);
    if (!http) co_return co_await send_null(error_text(wire::kInvalid, "bad coordinate"));

    // The cache is emptied before each fetch, so it holds the chunks of at most the last chunked
    // response.
    cache_.clear();
    const FetchOptions& f = config_->fetch;
    auto fetched = co_await fetch_http(http->url, {f.follow, f.user_agent, f.timeout_seconds});
    if (!fetched) {
      // A timeout gets its own reply type, which separates it from other fetch failures.
      const bool timeout = fetched.error().kind == FetchError::Kind::Timeout;
      co_return co_await send_null(error_text(timeout ? wire::kTimeout : wire::kFetch,
                                              fetched.error().message));
    }
    PacketOptions options;
    options.signing_key = config_->signing_key;
    options.chunk_threshold = f.chunk_threshold;
    options.chunk_size = f.chunk_size;
    options.no_chunk = f.no_chunk;
    auto packets = build_http_packets(http->app, *fetched, options);
    // Unlike a fetch failure, a failure to build packets ends the connection.
    if (!packets) co_return Unexpected(std::move(packets).error());
    if (!packets->is_chunked()) co_return co_await write(packets->packet, "write response packet");
    for (HttpChunk& chunk : packets->chunks) {
      // Each chunk Blob is parsed to get its packet hash, which is the cache key later lookups
      // use.
      auto checked = packet::read_packet_view(chunk.blob);
      if (!checked) co_return fail("cache parse packet: {}", checked.error().message());
      std::string hash(checked->pkt_hash());
      cache_.insert_or_assign(std::move(hash), std::move(chunk.blob));
    }
    co_return co_await write(packets->packet, "write manifest packet");
  }

  // Replies DENY for a target that is not in the cache. Otherwise it sends PENDING, then the Blob
  // itself, then FIN OK, in that order.
  asio::awaitable<Result<void>> handle_exchange(const std::string& target) {
    const auto reply = [&](std::string_view text) {
      return command_response_packet(config_->signing_key, config_->repo_name, session_id_,
                                     kExchangeCommand, text);
    };
    const std::string* blob = lookup_cached_blob_packet(cache_, target);
    if (!blob) {
      auto deny = reply("FIN\nDENY " + target);
      if (!deny) co_return Unexpected(std::move(deny).error());
      co_return co_await write(*deny, "write exchange deny");
    }
    auto pending = reply("PENDING\nSEND " + target);
    if (!pending) co_return Unexpected(std::move(pending).error());
    if (auto r = co_await write(*pending, "write exchange pending"); !r) co_return r;
    if (auto r = co_await write(*blob, "write exchange payload"); !r) co_return r;
    auto fin = reply("FIN\nOK " + target);
    if (!fin) co_return Unexpected(std::move(fin).error());
    co_return co_await write(*fin, "write exchange final");
  }

  tcp::socket socket_;
  std::shared_ptr<const ServeConfig> config_;
  FrameReader reader_;
  bool eof_ = false;
  // One reused buffer for every socket read.
  std::array<char, kPeerReadSize> scratch_;
  std::string session_id_;
  // Chunk Blobs keyed by packet hash, kept across requests on this connection only.
  BlobCache cache_;
  asio::steady_timer head_timer_;
  // True while a head is awaited; it lets a timer expiry that was already queued be ignored.
  bool head_armed_ = false;
  // Set by the timer; it makes read_packet report end of stream.
  bool timed_out_ = false;
};

asio::awaitable<void> handle_client(tcp::socket socket, std::shared_ptr<const ServeConfig> config) {
  // The Connection lives in this coroutine's frame until run finishes.
  Connection connection(std::move(socket), std::move(config));
  co_await connection.run();
}

// IPv6 addresses are bracketed, as in "[::1]:8080", so the port stays distinct from the address.
std::string show_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

asio::awaitable<Result<void>> run_serve(ServeArgs args) {
  co_return co_await run_serve_with(std::move(args), ServeStart{});
}

// Validates the signing key, derives its verification key and parses the bind address before
// anything is opened. It then fills one config that all connections share read-only.
asio::awaitable<Result<void>> run_serve_with(ServeArgs args, ServeStart start) {
  auto config = std::make_shared<ServeConfig>();
  if (auto key = validate_signing_key(args.key); !key) co_return key;
  auto vkey = verification_key_from_signing_key(args.key);
  if (!vkey) co_return Unexpected(std::move(vkey).error());
  auto bind = parse_bind(args.bind);
  if (!bind) co_return Unexpected(std::move(bind).error());
  config->repo_name = std::move(args.name);
  config->signing_key = std::move(args.key);
  config->verification_key = std::move(vkey).value();
  config->fetch = args.fetch;
  config->head_timeout = args.head_timeout;

  const auto ex = co_await asio::this_coro::executor;
  const std::string address = fmt::format("{}:{}", bind->host, bind->port);
  std::string host = bind->host;
  // The resolver takes a bare address, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  const auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(bind->port), kTuple);
  if (rec) co_return fail("bind {}: {}", address, system_text(rec));
  tcp::acceptor acceptor(ex);
  std::string last_error = "could not resolve to any address";
  bool bound = false;
  // Tries each resolved endpoint in order until one opens, binds and listens. If all fail, the
  // last error is reported.
  for (const auto& entry : endpoints) {
    asio::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last_error = system_text(ec);
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) co_return fail("bind {}: {}", address, last_error);
  asio::error_code lec;
  // The local endpoint gives the port actually bound, which differs from the requested one when
  // that was 0.
  const tcp::endpoint local = acceptor.local_endpoint(lec);
  if (lec) co_return fail("local_addr: {}", system_text(lec));
  if (start.print_bind_line) {
    fmt::print("VUSK_BIND={}\n", show_endpoint(local));
    std::fflush(stdout);
  }
  if (start.on_ready) start.on_ready(local.port());

  const std::shared_ptr<const ServeConfig> shared = config;
  asio::steady_timer back_off(ex);
  for (;;) {
    // Accepting never ends this coroutine on its own.
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Out of descriptors, or a connection gone before it was taken: the
      // listener stays; waiting keeps a lasting failure from spinning.
      back_off.expires_after(kAcceptBackOff);
      co_await back_off.async_wait(kTuple);
      continue;
    }
    // Each connection runs detached, and the shared pointer keeps the config alive while any of
    // them runs.
    asio::co_spawn(ex, handle_client(std::move(socket), shared), asio::detached);
  }
}

}  // namespace vusk::tolvd
