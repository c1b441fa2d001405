#include "commands/exchange.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/segment/exchange_recv.hpp"
#include "commands/repo_seal.hpp"
#include "socket/dispatch.hpp"
#include "../socket/run_blocking.hpp"

namespace vusk::vuskd::commands::exchange {
namespace {

using segment::ExchangeStatus;
using Verb = segment::ExchangeItem::Verb;

constexpr std::string_view kExchange = wire::command::kExchange;

const std::shared_ptr<spdlog::logger>& exchange_log() {
  static const auto log = vusk::log::get("vuskd::commands::exchange");
  return log;
}

// A lookup that says the packet is absent. This one command decides by the
// text, as its reply contract fixes it: the whole message starting with
// NOT_FOUND, or either of the backends' two absence texts anywhere in it.
// Everything else branches on the error code.
bool means_absent(const Error& error) {
  return error.full().starts_with(wire::kNotFound) || error.mentions("Packet not found") ||
         error.mentions("directory not found");
}

// Allowed unless a rule set exists and denies; the check's own failure
// ends the exchange.
Result<bool> pre_check(const acl::AclConfig* rules, const ExchangeItem& item,
                       acl::AclOperation op) {
  if (!rules || item.is_hash()) return true;
  return rules->check_permission(op, item.text());
}

// The items with their statuses, or the first failure.
Result<std::vector<ExchangeItem>> resolve_all(repository::Repository& repo,
                                              const acl::Identity& identity,
                                              std::vector<ExchangeItem> items) {
  VUSK_ASSIGN_OR_RETURN(std::optional<acl::AclConfig> rules, resolve_acl(repo, identity));
  for (ExchangeItem& item : items) {
    VUSK_ASSIGN_OR_RETURN(item.status,
                          resolve_single(repo, identity, rules ? &*rules : nullptr, item));
  }
  return items;
}

// Both halves of phase 2 look at this between their steps, so that the
// first failure stops the other half too.
struct Phase2 {
  socket::SessionStream& stream;
  std::shared_ptr<repository::Repository> repo;
  const acl::Identity& identity;
  socket::BlockingExecutor blocking;
  bool stopped = false;
};

Result<void> stopped() { return fail("exchange stopped"); }

// The packets of `addresses` in order, fetched until kSendBatchBytes is
// reached or a fetch fails; the failure comes after the packets fetched
// before it.
// A packet's Blob may stay in its stored file: the write sends it from
// there, so the data is read once, by that write.
struct SendBatch {
  std::vector<repository::PacketBody> packets;
  std::optional<Error> failure;
};

SendBatch fetch_batch(repository::Repository& repo, const acl::Identity& identity,
                      const std::vector<packet::URC>& addresses) {
  SendBatch batch;
  std::size_t bytes = 0;
  for (const packet::URC& address : addresses) {
    auto packet = repo.get_body(address, identity);
    if (!packet) {
      batch.failure = std::move(packet).error();
      break;
    }
    bytes += packet->size();
    batch.packets.push_back(std::move(*packet));
    if (bytes >= kSendBatchBytes) break;
  }
  return batch;
}

// One batch fetched on the blocking pool, started now and taken later, so
// that the next batch is fetched while the current one is written. At most
// one is in flight, so the fetches still run one at a time and in order.
// The fetch owns copies of its addresses and shares its slot, so nothing
// it touches can go away before it ends.
class AheadFetch {
 public:
  explicit AheadFetch(const asio::any_io_executor& executor)
      : executor_(executor), slot_(std::make_shared<Slot>(executor)) {}

  // Fetches the packets of the first kSendBatchPackets `items` at most.
  void start(Phase2& p, std::span<const ExchangeItem* const> items) {
    std::vector<packet::URC> addresses;
    addresses.reserve(std::min(items.size(), kSendBatchPackets));
    for (const ExchangeItem* item : items.first(std::min(items.size(), kSendBatchPackets))) {
      addresses.push_back(item->address);
    }
    in_flight_ = true;
    slot_->ready.expires_at(asio::steady_timer::time_point::max());
    auto fetch = [repo = p.repo, who = p.identity, addresses = std::move(addresses)]() {
      return fetch_batch(*repo, who, addresses);
    };
    asio::co_spawn(executor_, socket::run_blocking(p.blocking, std::move(fetch)),
                   [slot = slot_](std::exception_ptr exception, SendBatch batch) {
                     if (exception) batch.failure = Error("exchange fetch stopped by an exception");
                     slot->done = std::move(batch);
                     slot->ready.cancel();
                   });
  }

  bool in_flight() const { return in_flight_; }

  // The batch of the last start(), once fetched. Handlers run on the
  // session's strand, so it cannot arrive between the test and the wait.
  asio::awaitable<SendBatch> take() {
    if (!slot_->done) {
      std::error_code ignored;
      co_await slot_->ready.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    in_flight_ = false;
    SendBatch batch = std::move(*slot_->done);
    slot_->done.reset();
    co_return batch;
  }

 private:
  struct Slot {
    explicit Slot(const asio::any_io_executor& executor)
        : ready(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer ready;
    std::optional<SendBatch> done;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<Slot> slot_;
  bool in_flight_ = false;
};

// Packets held whole in memory go out in gathered writes; one with a part
// kept elsewhere goes on its own, the file's part straight from the file.
asio::awaitable<Result<void>> write_batch(Phase2& p, SendBatch& batch) {
  if (p.stopped) co_return stopped();
  std::error_code ec;
  std::vector<std::string> gathered;
  for (repository::PacketBody& packet : batch.packets) {
    if (!packet.held && !packet.file) {
      gathered.push_back(std::move(packet.head));
      continue;
    }
    if (!gathered.empty()) {
      co_await p.stream.write_each(gathered, ec);
      if (ec) co_return fail(ec.message());
      gathered.clear();
    }
    co_await p.stream.write_packet(std::move(packet), ec);
    if (ec) co_return fail(ec.message());
  }
  if (!gathered.empty()) co_await p.stream.write_each(gathered, ec);
  if (ec) co_return fail(ec.message());
  co_return Result<void>();
}

asio::awaitable<Result<void>> send_half(Phase2& p, std::vector<const ExchangeItem*> sends) {
  if (sends.empty()) co_return Result<void>();
  const std::span<const ExchangeItem* const> all(sends);
  AheadFetch ahead(co_await asio::this_coro::executor);
  ahead.start(p, all);
  std::size_t fetched = 0;
  while (true) {
    SendBatch batch = co_await ahead.take();
    fetched += batch.packets.size();
    if (!p.stopped && !batch.failure && fetched < sends.size()) {
      ahead.start(p, all.subspan(fetched));
    }
    Result<void> wrote = co_await write_batch(p, batch);
    if (wrote && p.stopped) wrote = stopped();
    if (wrote && batch.failure) wrote = Unexpected(std::move(*batch.failure));
    if (!wrote || fetched == sends.size()) {
      // A fetch still in flight ends before the exchange does, so that no
      // lookup of this exchange runs after its last reply.
      if (ahead.in_flight()) (void)co_await ahead.take();
      co_return wrote;
    }
  }
}

asio::awaitable<Result<void>> recv_half(Phase2& p, std::vector<const ExchangeItem*> recvs,
                                        std::string& unread) {
  if (recvs.empty()) co_return Result<void>();
  segment::ExchangeRecv received;
  std::size_t stored = 0;
  std::vector<char> buffer(kRecvReadSize);
  std::string_view piece = unread;  // the session's bytes first
  while (true) {
    if (!piece.empty()) {
      if (auto fed = received.handle_input(piece); !fed) co_return fed;
      piece = {};
    }
    while (true) {
      auto next = received.poll_received();
      if (!next) co_return fail("INVALID packet: {}", next.error().message());
      if (!*next) break;
      if (stored == recvs.size()) co_return fail("received more packets than expected");
      auto check_and_store = [packet = std::move(**next), item = *recvs[stored], repo = p.repo,
                              who = p.identity]() {
        return validate_and_store(packet, item, *repo, who);
      };
      auto done = co_await socket::run_blocking(p.blocking, std::move(check_and_store));
      if (p.stopped) co_return stopped();
      if (!done) co_return done;
      ++stored;
    }
    if (stored == recvs.size()) co_return Result<void>();
    std::error_code ec;
    const std::size_t n = co_await p.stream.read_some(asio::buffer(buffer), ec);
    if (p.stopped) co_return stopped();
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("unexpected end of stream");
    if (ec) co_return fail(ec.message());
    piece = std::string_view(buffer.data(), n);
  }
}

// Runs both halves at once on the session's executor; the first failure
// cancels what the other half waits for on the connection.
asio::awaitable<Result<void>> run_phase2(Phase2& p, const std::vector<ExchangeItem>& items,
                                         std::string& unread) {
  std::vector<const ExchangeItem*> sends;
  std::vector<const ExchangeItem*> recvs;
  for (const ExchangeItem& item : items) {
    if (item.status == ExchangeStatus::Send) sends.push_back(&item);
    if (item.status == ExchangeStatus::Recv) recvs.push_back(&item);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer both_done(executor, asio::steady_timer::time_point::max());
  int running = 2;
  std::optional<Error> first_error;
  auto on_done = [&](std::exception_ptr exception, Result<void> result) {
    if ((exception || !result) && !first_error) {
      first_error = exception ? Error("exchange half stopped by an exception")
                              : std::move(result).error();
      p.stopped = true;
      p.stream.cancel();
    }
    if (--running == 0) both_done.cancel();
  };
  asio::co_spawn(executor, send_half(p, std::move(sends)), on_done);
  asio::co_spawn(executor, recv_half(p, std::move(recvs), unread), on_done);
  // Both halves resume on this executor only while this coroutine is
  // suspended, so `running` cannot change between the test and the wait.
  if (running > 0) {
    std::error_code ignored;
    co_await both_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  unread.clear();
  if (first_error) co_return Unexpected(std::move(*first_error));
  co_return Result<void>();
}

asio::awaitable<void> write_fatal(socket::SessionStream& stream, const Error& error) {
  auto bytes = null_fatal_bytes(error.message());
  if (!bytes) co_return;
  std::error_code ignored;
  co_await stream.write_all(*bytes, ignored);
}

}  // namespace

Result<std::vector<ExchangeItem>> parse_request_lines(std::string_view data) {
  VUSK_ASSIGN_OR_RETURN(std::vector<segment::RequestItem> lines,
                        segment::parse_request_lines(data));
  std::vector<ExchangeItem> items;
  items.reserve(lines.size());
  for (segment::RequestItem& line : lines) {
    items.push_back(ExchangeItem{line.verb, std::move(line.address), ExchangeStatus::Deny});
  }
  vusk::log::trace(*exchange_log(), "EXCHANGE processing {} items", items.size());
  return items;
}

Result<std::optional<acl::AclConfig>> resolve_acl(repository::Repository& repo,
                                                  const acl::Identity& identity) {
  using Rules = std::optional<acl::AclConfig>;
  if (identity.is_internal() || repo.is_ring0(identity)) return Rules();
  if (identity.get_if<acl::Ring2Guest>()) return Rules();
  if (const auto* ring1 = identity.get_if<acl::Ring1>()) {
    VUSK_ASSIGN_OR_RETURN(acl::Ring1Config config, repo.get_ring1_config(ring1->ring1_name));
    return Rules(std::move(config.acl));
  }
  if (const auto* ring2 = identity.get_if<acl::Ring2>()) {
    VUSK_ASSIGN_OR_RETURN(acl::Ring2Config config, repo.get_ring2_config(ring2->group_name));
    return Rules(std::move(config.acl));
  }
  return Rules();
}

Result<ExchangeStatus> resolve_single(repository::Repository& repo,
                                      const acl::Identity& identity,
                                      const acl::AclConfig* rules, const ExchangeItem& item) {
  VUSK_ASSIGN_OR_RETURN(bool may_read, pre_check(rules, item, acl::AclOperation::Read));
  if (item.verb == Verb::Need) {
    if (!may_read) {
      vusk::log::trace(*exchange_log(), "DENY READ: {}", item.text());
      return ExchangeStatus::Deny;
    }
    // The head passes every check get makes; the data is read once, when
    // phase 2 sends it.
    return repo.get_head(item.address, identity) ? ExchangeStatus::Send : ExchangeStatus::Deny;
  }
  if (!may_read) {
    vusk::log::trace(*exchange_log(), "DENY READ (HAVE): {}", item.text());
    return ExchangeStatus::Deny;
  }
  auto found = repo.get_head(item.address, identity);
  if (found) return ExchangeStatus::Have;
  if (!means_absent(found.error())) return ExchangeStatus::Deny;
  // Only a Plex or Seal can be received: the store refuses a top-level
  // Blob from every client, so offering one would only fail phase 2.
  if (item.is_hash()) return ExchangeStatus::Deny;
  VUSK_ASSIGN_OR_RETURN(bool may_write, pre_check(rules, item, acl::AclOperation::Write));
  if (!may_write) {
    vusk::log::trace(*exchange_log(), "DENY WRITE (HAVE): {}", item.text());
    return ExchangeStatus::Deny;
  }
  return ExchangeStatus::Recv;
}

std::string format_response(const std::vector<ExchangeItem>& items, bool pending) {
  segment::ExchangePhase1 reply;
  reply.pending = pending;
  reply.items.reserve(items.size());
  for (const ExchangeItem& item : items) reply.items.push_back({item.status, item.text()});
  return reply.format();
}

Result<std::string> seal_response(repository::Repository& repo, std::string_view text) {
  return seal_repo_reply(repo, kExchange, text);
}

Result<void> validate_and_store(std::string_view bytes, const ExchangeItem& item,
                                repository::Repository& repo, const acl::Identity& identity) {
  auto taken = packet::take_packet_from_stream(bytes);
  if (!taken) return fail("INVALID packet: {}", taken.error().message());
  const std::string_view whole =
      bytes.substr(0, bytes.size() - taken->rest.size());
  auto read = packet::read_packet_view(whole);
  if (!read) return fail("INVALID packet: {}", read.error().message());
  const packet::Packet& pkt = *read;
  if (item.is_hash()) {
    if (pkt.packet_type() != packet::PacketType::Blob) {
      return fail("INVALID packet: expected blob for {}", item.text());
    }
    const std::string_view want = std::string_view(item.text()).substr(4);
    if (pkt.pkt_hash() != want) return fail("HASH_MISMATCH: expected {}, got {}", want, pkt.pkt_hash());
  } else {
    const std::optional<std::string> path = packet::fs_full_index_path(pkt);
    if (!path) return fail("INVALID packet: no versioned coordinate");
    const std::string coordinate = "//" + *path;
    if (coordinate != item.text()) {
      return fail("COORDINATE_MISMATCH: expected {}, got {}", item.text(), coordinate);
    }
  }
  return repo.store(pkt.bytes(), identity);
}

Result<std::string> null_fatal_bytes(std::string_view message) {
  return socket::null_response_bytes(wire::reply::kFatal, wire::kInternal,
                                     fmt::format("exchange {}", message));
}

asio::awaitable<Continue> handle_exchange(socket::SessionStream& stream, std::string& unread,
                                          const acl::Identity& identity,
                                          const request::ParsedRequest& request,
                                          std::shared_ptr<repository::Repository> repo,
                                          socket::BlockingExecutor blocking) {
  auto parsed = parse_request_lines(request.data());
  if (!parsed) {
    co_await write_fatal(stream, parsed.error());
    co_return Continue::Yes;
  }
  // Statuses and the first reply in one trip to the blocking pool.
  struct First {
    std::vector<ExchangeItem> items;
    bool pending = false;
    std::string reply;
  };
  auto resolve = [repo, who = identity, items = std::move(*parsed)]() mutable -> Result<First> {
        VUSK_ASSIGN_OR_RETURN(std::vector<ExchangeItem> resolved,
                              resolve_all(*repo, who, std::move(items)));
        bool pending = false;
        for (const ExchangeItem& item : resolved) {
          pending = pending || item.status == ExchangeStatus::Send ||
                    item.status == ExchangeStatus::Recv;
        }
        VUSK_ASSIGN_OR_RETURN(std::string reply,
                              seal_response(*repo, format_response(resolved, pending)));
        return First{std::move(resolved), pending, std::move(reply)};
      };
  auto first = co_await socket::run_blocking(blocking, std::move(resolve));
  if (!first) {
    co_await write_fatal(stream, first.error());
    co_return Continue::Yes;
  }
  std::error_code ec;
  co_await stream.write_all(first->reply, ec);
  if (ec) {
    co_await write_fatal(stream, Error(ec.message()));
    co_return Continue::Yes;
  }
  if (!first->pending) co_return Continue::Yes;

  Phase2 phase2{stream, repo, identity, blocking};
  auto moved = co_await run_phase2(phase2, first->items, unread);
  if (!moved) {
    co_await write_fatal(stream, moved.error());
    co_return Continue::No;
  }
  auto seal_closing = [repo, items = &first->items]() {
    return seal_response(*repo, format_response(*items, false));
  };
  auto closing = co_await socket::run_blocking(blocking, std::move(seal_closing));
  if (!closing) {
    co_await write_fatal(stream, closing.error());
    co_return Continue::No;
  }
  co_await stream.write_all(*closing, ec);
  if (ec) co_return Continue::No;
  co_return Continue::Yes;
}

}  // namespace vusk::vuskd::commands::exchange
