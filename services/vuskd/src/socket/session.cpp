// The session loop: the one translation unit of the session's coroutines.
#include "socket/session.hpp"

#include "vusk/common/fail.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "auth/authenticate.hpp"
#include "commands/command_error.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "commands/exchange.hpp"
#include "socket/dispatch.hpp"
#include "socket/streaming_task.hpp"
#include "run_blocking.hpp"

namespace vusk::vuskd::socket {
namespace {

namespace wire = commands::wire;
using request::ParsedRequest;
using request::RequestType;

constexpr std::string_view kHello = wire::command::kHello;
constexpr std::string_view kGet = wire::command::kGet;
constexpr std::string_view kList = wire::command::kList;
constexpr std::string_view kHeaders = wire::command::kHeaders;

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

const std::shared_ptr<spdlog::logger>& request_log() {
  static const auto log = vusk::log::get("vuskd::request");
  return log;
}

// What the blocking pool hands back for one request: the dispatch result,
// or the authentication failure (unauthorized set).
// EXCHANGE and the streaming commands come back undispatched with the
// request and its identity.
struct Outcome {
  Result<SyncDispatchOutput> output;
  bool unauthorized = false;
  std::optional<ParsedRequest> request;
  std::optional<acl::Identity> identity;
  // The reply went out whole from the pool thread.
  bool replied = false;
  // What the pool thread could not send of a reply it began.
  std::optional<std::string> rest;
};

// Replies up to this size are sent from the pool thread; a larger one is
// rarely taken whole at once, and the rest would be copied.
constexpr std::size_t kPoolReplyMost = 64 * 1024;

constexpr std::string_view kExchange = wire::command::kExchange;

bool stateless_word(std::string_view word) {
  return word == kGet || word == kList || word == kHeaders;
}

}  // namespace

Session::Session(SessionStream stream, std::shared_ptr<repository::Repository> repo,
                 std::shared_ptr<const ListenerConfig> config,
                 std::optional<commands::SessionGreeting> greeting, BlockingExecutor blocking)
    : stream_(std::move(stream)),
      greeting_(std::move(greeting)),
      repo_(std::move(repo)),
      config_(std::move(config)),
      blocking_(blocking),
      in_(new char[kSessionReadChunk]) {}

asio::awaitable<Result<void>> Session::write_bytes(std::string_view bytes) {
  if (!stream_) co_return fail("missing session stream");
  std::error_code ec;
  co_await stream_->write_all(bytes, ec);
  if (ec) co_return fail(ec.message());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Session::write_error(std::string_view type,
                                                   std::string_view detail) {
  auto bytes = null_response_bytes(wire::reply::kError, type, detail);
  if (!bytes) co_return Unexpected(std::move(bytes).error());
  co_return co_await write_bytes(*bytes);
}

asio::awaitable<Result<void>> Session::write_fatal(std::string_view type,
                                                   std::string_view detail) {
  auto bytes = null_response_bytes(wire::reply::kFatal, type, detail);
  if (!bytes) co_return Unexpected(std::move(bytes).error());
  co_return co_await write_bytes(*bytes);
}

// What the first-request timer may reach: the session while its first
// request is outstanding, nothing after. Timer and session share a strand.
struct Session::FirstRequestWatch {
  Session* session = nullptr;
};

void Session::first_request_expired() {
  timed_out_ = true;
  if (stream_) stream_->cancel();
  if (budget_) budget_->cancel();
}

void Session::release_handled() {
  if (budget_) budget_->shrink_to(in_end_ - in_begin_);
}

asio::awaitable<Result<std::optional<std::string>>> Session::read_request() {
  release_handled();
  request::RequestFramer framer;
  while (true) {
    if (in_begin_ < in_end_) {
      in_begin_ += framer.feed(std::string_view(in_.get() + in_begin_, in_end_ - in_begin_));
      if (framer.done()) {
        if (budget_) budget_->request_done(in_begin_ == in_end_);
        std::string packet = framer.take();
        vusk::log::trace(*request_log(), "read_request_packet_async: {} bytes", packet.size());
        co_return std::optional<std::string>(std::move(packet));
      }
      if (framer.failed()) co_return fail(framer.error());
    }
    in_begin_ = in_end_ = 0;
    if (timed_out_) break;
    // Room in the budget for what is held and the next read, or no read.
    // A request's first byte is read before asking, so a session waiting
    // for its next request holds none of the budget.
    std::size_t want = kSessionReadChunk;
    if (budget_ && !framer.started()) {
      want = 1;
    } else if (budget_ && !co_await budget_->reserve(framer.buffered() + want, true)) {
      break;
    }
    if (timed_out_) break;
    // Bytes that are most likely there already (the stream was seen
    // readable, or the request has begun and its rest came with its first
    // byte) are taken at once, without a trip through the event loop.
    std::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (readable_ || framer.started()) n = stream_->read_ready(asio::buffer(in_.get(), want), ec);
    readable_ = false;
    if (ec == asio::error::would_block) {
      n = co_await stream_->read_some(asio::buffer(in_.get(), want), ec);
    }
    if (timed_out_) break;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (auto error = framer.eof_error()) co_return fail(std::move(*error));
      co_return std::optional<std::string>();
    }
    if (ec) co_return fail(ec.message());
    in_end_ = n;
  }
  // Only the first request is timed; the connection closes without a reply.
  vusk::log::debug(*socket_log(), "First request not complete in time, closing {}",
                   stream_ ? stream_->peer_addr_string() : std::string("?"));
  co_return std::optional<std::string>();
}

asio::awaitable<Result<void>> Session::run() {
  if (stream_ && vusk::log::enabled(*socket_log(), vusk::log::Level::Debug)) {
    vusk::log::debug(*socket_log(), "Connected {}", stream_->peer_addr_string());
  }
  const auto executor = co_await asio::this_coro::executor;
  if (config_->request_budget) budget_.emplace(config_->request_budget, executor);
  // The timer's handler reaches the session only through `watch`, which
  // forgets it once the first request is in or the session ends.
  auto watch = std::make_shared<FirstRequestWatch>();
  asio::steady_timer first_timer(executor);
  struct Forget {
    std::shared_ptr<FirstRequestWatch> watch;
    ~Forget() { watch->session = nullptr; }
  } forget{watch};
  if (config_->first_request_timeout.count() > 0) {
    watch->session = this;
    first_timer.expires_at(first_request_deadline_.value_or(std::chrono::steady_clock::now() +
                                                            config_->first_request_timeout));
    first_timer.async_wait([watch](std::error_code ec) {
      if (!ec && watch->session != nullptr) watch->session->first_request_expired();
    });
  }
  while (true) {
    if (!stream_) co_return fail("INTERNAL: missing session stream");

    auto framed = co_await read_request();
    if (watch->session != nullptr) {
      watch->session = nullptr;
      first_timer.cancel();
    }
    if (!framed) {
      (void)co_await write_fatal(wire::kInvalid, framed.error().message());
      co_return Result<void>();
    }
    if (!*framed) co_return Result<void>();

    auto parsed = request::parse_request(std::move(**framed));
    if (!parsed) {
      (void)co_await write_error(wire::kInvalid, parsed.error().message());
      continue;
    }
    ParsedRequest& req = *parsed;
    vusk::log::trace(*request_log(), "Request: type={}, command={}",
                         request::request_type_name(req.request_type), req.command);

    std::optional<std::pair<std::string_view, std::string>> refusal;
    if (!greeting_ && req.command != kHello) {
      if (req.is_stateless()) {
        if (!stateless_word(req.command)) {
          refusal.emplace(wire::kForbidden, "stateless requests only allow GET, LIST, HEADERS");
        }
      } else {
        refusal.emplace(wire::kHelloRequired, fmt::format("send {} first", kHello));
      }
    }
    if (!refusal && req.request_type == RequestType::Null && req.command != kHello) {
      refusal.emplace(wire::kForbidden,
                      fmt::format("only {} is allowed for Null packets", kHello));
    }
    if (!refusal && config_->is_disabled(req.command)) {
      refusal.emplace(wire::kInvalid, "command disabled: " + req.command);
    }
    if (refusal) {
      auto written = co_await write_error(refusal->first, refusal->second);
      if (!written) co_return written;
      continue;
    }

    // Authentication and dispatch run as one call on the blocking pool:
    // one hop there and back per request.
    auto work = [req = std::move(req), repo = repo_, config = config_, greeting = greeting_,
                 keys = &keys_]() mutable -> Outcome {
      std::optional<auth::AuthenticatedIdentity> identity = auth::null_request_identity(req);
      if (!identity) {
        auto authenticated = auth::authenticate_request(req, *repo, greeting, packet::Tai::now());
        if (!authenticated) {
          return Outcome{Unexpected(std::move(authenticated).error()), true, std::nullopt,
                         std::nullopt, false, std::nullopt};
        }
        identity.emplace(std::move(*authenticated));
      }
      if (req.command == kExchange || is_streaming_command(req.command)) {
        Outcome handover{SyncDispatchOutput{}, false, std::nullopt, identity->get(), false,
                         std::nullopt};
        handover.request.emplace(std::move(req));
        return handover;
      }
      return Outcome{dispatch_sync_command(std::move(req), *identity, repo, config,
                                           std::move(greeting), keys),
                     false, std::nullopt, std::nullopt, false, std::nullopt};
    };
    // Still on the pool thread: a small reply is sent from there, and when
    // nothing of the next request is here yet the session waits for its
    // bytes without this thread being woken in between.
    auto reply = [this](Outcome& outcome) -> bool {
      if (outcome.unauthorized || outcome.request || !outcome.output) return false;
      SyncDispatchOutput& out = *outcome.output;
      if (out.packet && out.packet->file) return false;
      const std::array<asio::const_buffer, 2> pieces =
          out.packet ? std::array<asio::const_buffer, 2>{asio::buffer(out.packet->head),
                                                         asio::buffer(out.packet->held_bytes())}
                     : std::array<asio::const_buffer, 2>{asio::buffer(out.response),
                                                         asio::const_buffer()};
      const std::size_t total = pieces[0].size() + pieces[1].size();
      if (total > kPoolReplyMost) return false;
      std::error_code ec;
      // Nothing sent: the session writes it all, and meets any failure, as
      // before.
      std::size_t skip = stream_->write_ready(pieces, ec);
      if (skip == 0) return false;
      if (skip < total) {
        std::string rest;
        for (const asio::const_buffer& piece : pieces) {
          const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
          if (skip < bytes.size()) rest.append(bytes.substr(skip));
          skip -= std::min(skip, bytes.size());
        }
        outcome.rest = std::move(rest);
      } else {
        outcome.replied = true;
      }
      out.packet.reset();
      out.response = std::string();
      if (!outcome.replied || in_begin_ != in_end_) return false;
      release_handled();
      return true;
    };
    auto wait = [this](auto handler) { stream_->when_readable(std::move(handler)); };
    Outcome outcome = co_await run_blocking_replying(blocking_, std::move(work), std::move(reply),
                                                     std::move(wait));
    release_handled();
    readable_ = outcome.replied;
    if (outcome.unauthorized) {
      (void)co_await write_error(wire::kUnauthorized, outcome.output.error().message());
      continue;
    }
    if (outcome.request) {
      ParsedRequest& taken = *outcome.request;
      std::string unread(in_.get() + in_begin_, in_end_ - in_begin_);
      in_begin_ = in_end_ = 0;
      if (is_streaming_command(taken.command)) {
        // The connection is the streaming task's from here on; the session
        // ends without writing anything.
        SessionStream stream = std::move(*stream_);
        stream_.reset();
        std::string command = taken.command;
        const asio::any_io_executor here = co_await asio::this_coro::executor;
        spawn_streaming_task(streams_.value_or(here), std::move(stream),
                             std::move(unread), std::move(command), std::move(taken),
                             std::move(*outcome.identity), repo_, blocking_);
        co_return Result<void>();
      }
      const commands::exchange::Continue next = co_await commands::exchange::handle_exchange(
          *stream_, unread, *outcome.identity, taken, repo_, blocking_);
      // What the exchange left unread is the start of the next request.
      std::memcpy(in_.get(), unread.data(), unread.size());
      in_end_ = unread.size();
      if (next == commands::exchange::Continue::No) co_return Result<void>();
      continue;
    }
    auto& output = outcome.output;
    if (!output) {
      (void)co_await write_fatal(wire::kInternal, output.error().message());
      co_return Result<void>();
    }
    greeting_ = std::move(output->greeting);
    if (outcome.replied) continue;
    if (outcome.rest) {
      // Part of the reply is out: a FATAL after it would not frame.
      std::error_code ec;
      co_await stream_->write_all(*outcome.rest, ec);
      if (ec) {
        vusk::log::debug(*socket_log(), "Reply not sent whole: {}", ec.message());
        co_return Result<void>();
      }
      continue;
    }
    if (output->packet) {
      // A reply cut short by its file cannot be followed by a FATAL that
      // would frame: the connection just ends.
      std::error_code ec;
      co_await stream_->write_packet(std::move(*output->packet), ec);
      if (ec) {
        vusk::log::debug(*socket_log(), "Reply not sent whole: {}", ec.message());
        co_return Result<void>();
      }
      continue;
    }
    auto written = co_await write_bytes(output->response);
    if (!written) {
      (void)co_await write_fatal(wire::kInternal, written.error().message());
      co_return Result<void>();
    }
  }
}

void spawn_session(const asio::any_io_executor& executor, SessionStream stream,
                   std::shared_ptr<repository::Repository> repo,
                   std::shared_ptr<const ListenerConfig> config,
                   std::optional<commands::SessionGreeting> greeting, BlockingExecutor blocking,
                   std::optional<asio::any_io_executor> streams) {
  auto session = std::make_shared<Session>(std::move(stream), std::move(repo), std::move(config),
                                           std::move(greeting), blocking);
  if (streams) session->streams_on(std::move(*streams));
  asio::co_spawn(
      asio::make_strand(executor),
      [session]() -> asio::awaitable<Result<void>> { co_return co_await session->run(); },
      [](std::exception_ptr exception, Result<void> result) {
        if (exception) {
          vusk::log::error(*socket_log(), "Client error: session stopped by an exception");
        } else if (!result) {
          vusk::log::error(*socket_log(), "Client error: {}", result.error().message());
        }
      });
}

}  // namespace vusk::vuskd::socket
