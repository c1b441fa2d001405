#include "commands/stream_pub.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_escape.hpp"
#include "vusk/segment/buffer_stock.hpp"
#include "vusk/segment/stream_publisher.hpp"
#include "commands/command_error.hpp"
#include "commands/repo_seal.hpp"
#include "commands/segment_hash_worker.hpp"
#include "../socket/run_blocking.hpp"
#include "streaming_common.hpp"

namespace vusk::vuskd::commands::stream_pub {
namespace {

constexpr std::string_view kStreamPub = wire::command::kStreamPub;
// Up to this, a publisher's pending bytes grow by doubling: most segments
// of a flushed stream are small.
constexpr std::size_t kPendingSmall = std::size_t{1} << 20;
// Room beyond a segment's size kept for its normal form.
constexpr std::size_t kNormalSlack = std::size_t{64} << 10;

const std::shared_ptr<spdlog::logger>& pub_log() {
  static const auto log = vusk::log::get("vuskd::commands::stream_pub");
  return log;
}

}  // namespace

Result<std::string> fatal_bytes(std::string_view type, std::string_view detail) {
  return streaming::fatal_blob_bytes(type, detail);
}

Result<std::string> seal_ok_response(repository::Repository& repo) {
  return seal_repo_reply(repo, kStreamPub, "OK");
}

asio::awaitable<Result<void>> relay_loop(stream_output::StreamOutput& input,
                                         const segment::StreamRelay& relay, std::string_view name,
                                         std::shared_ptr<repository::Repository> repo,
                                         const acl::Identity& identity,
                                         socket::BlockingExecutor blocking) {
  // Every buffer below comes from the relay's stock and goes back to it
  // when its last holder lets go, so steady streaming refills memory
  // already in place rather than faulting in fresh pages.
  const std::shared_ptr<segment::BufferStock> buffers = relay.buffers();
  segment::BufferStock& stock = *buffers;
  const std::shared_ptr<std::string> read_buffer = stock.lend(stock.take(kPublishReadSize));
  read_buffer->resize(kPublishReadSize);
  // Every byte since the last stored segment. Shared with the store task so
  // a segment of up to 34 MiB is stored in place rather than copied into
  // fresh pages first; the loop leaves it alone until that task is done, and
  // the task keeps it alive should this coroutine be torn down meanwhile.
  const std::shared_ptr<std::string> shared_pending = stock.lend(stock.take(0));
  std::string& pending = *shared_pending;
  // The last stored segment's normal form: the next one is built in its
  // storage rather than in fresh pages. Touched only by the store task.
  auto shared_normal = stock.lend(std::string());
  // The segment's data is hashed on the blocking pool while the loop reads
  // on, so the conversion at its end has little left to do. Declared after
  // the pending bytes, so it is settled before they go.
  auto hasher = std::make_shared<SegmentHashWorker>(blocking);
  packet::SegmentEndFinder finder;
  while (true) {
    // A relay that lags behind holds the publisher back instead of queuing
    // without bound.
    co_await relay.wait_for_room();
    const segment::IoResult got = co_await input.read(asio::buffer(*read_buffer));
    if (got.error == asio::error::eof || (!got.error && got.bytes == 0)) co_return Result<void>();
    if (got.error) co_return fail(got.error.message());

    std::string_view chunk(read_buffer->data(), got.bytes);
    while (!chunk.empty()) {
      const std::size_t before = pending.size();
      if (before + chunk.size() > kMaxPendingSegment) co_return fail("segment too large");
      if (chunk.size() > pending.capacity() - before) {
        // Small segments grow by doubling. Past that, room for the whole
        // bound is taken at once: a segment of tens of MiB is held here
        // whole, and is then neither copied at each doubling nor left
        // waiting for the hasher.
        const std::size_t wanted = before + chunk.size();
        const std::size_t doubled = std::min(2 * pending.capacity(), kMaxPendingSegment);
        hasher->settle();  // the bytes move
        std::string larger =
            stock.take(wanted <= kPendingSmall ? std::max(wanted, doubled) : kMaxPendingSegment);
        larger.append(pending);
        stock.give(std::exchange(pending, std::move(larger)));
      }
      pending.append(chunk);
      hasher->offer(pending);
      const std::optional<std::size_t> end = finder.find(pending);
      if (!end) {
        relay.send_data(name, stock.copy(chunk));
        break;
      }
      const std::size_t own = *end - before;  // the chunk's bytes in this segment
      if (own > 0) relay.send_data(name, stock.copy(chunk.substr(0, own)));
      auto store = [held = shared_pending, normal = shared_normal, hasher, size = *end, repo,
                    who = identity, buffers]() -> Result<void> {
        const std::string_view segment = std::string_view(*held).substr(0, size);
        // Room for the normal form, which is a little larger than the
        // segment, so that it is not regrown in fresh pages.
        const std::size_t room = size + kNormalSlack;
        if (normal->capacity() < room) buffers->give(std::exchange(*normal, buffers->take(room)));
        packet::TrailerHashAhead& ahead = hasher->settle();
        VUSK_ASSIGN_OR_RETURN(packet::Packet converted,
                              packet::trailer_to_packet(segment, std::move(*normal), ahead));
        // Every segment after the first names the one before it.
        if (!converted.header(vusk::segment::kPreviousSegmentHeader)) {
          ahead.expect_header(vusk::segment::kPreviousSegmentHeader, converted.pkt_hash());
        }
        Result<void> stored = repo->store(converted.bytes(), who);
        *normal = std::move(converted).into_bytes();
        return stored;
      };
      auto stored = co_await socket::run_blocking(blocking, std::move(store));
      if (!stored) co_return stored;
      relay.segment_complete(name);
      pending.clear();
      finder.reset();
      hasher->settle().next_segment();
      chunk.remove_prefix(own);
    }
  }
}

asio::awaitable<Result<void>> handle_stream_pub(
    std::unique_ptr<stream_output::StreamOutput> output, const request::ParsedRequest& request,
    const acl::Identity& identity, std::shared_ptr<repository::Repository> repo,
    socket::BlockingExecutor blocking) {
  auto arg = streaming::argument(request.data());
  if (!arg) co_return Unexpected(std::move(arg).error());
  const std::string name(arg->value_or(""));
  if (name.size() < 2 || !name.starts_with("//")) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kInvalid, "prefix: STREAM_PUB requires coordinate argument"));
  }
  vusk::log::info(*pub_log(), "RX: STREAM_PUB {}", name);
  auto allowed = repo->check_permission(identity, acl::AclOperation::Write, name);
  if (!allowed || !*allowed) {
    co_return co_await streaming::write_refusal(
        *output,
        fatal_bytes(wire::kForbidden, fmt::format("no write permission for stream '{}'", name)));
  }
  auto seal_ack = [repo] { return seal_ok_response(*repo); };
  auto ack = co_await socket::run_blocking(blocking, std::move(seal_ack));
  if (!ack) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kInternal, ack.error().message()));
  }
  if (const std::error_code ec = co_await output->write_all(*ack)) co_return fail(ec.message());

  const segment::StreamRelay& relay = repo->stream_relay();
  relay.register_stream(name);
  Result<void> outcome = co_await relay_loop(*output, relay, name, repo, identity, blocking);
  if (!outcome) {
    vusk::log::warn(*pub_log(), "stream_pub relay error for {}: {}", name,
                    outcome.error().message());
  }
  relay.stream_end(name);
  output.reset();
  co_return outcome;
}

}  // namespace vusk::vuskd::commands::stream_pub
