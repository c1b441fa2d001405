/*
 * Validates a WATCH request and passes its connection to the repository's watch subscription. The
 * prefix comes from streaming::argument and must be at least 2 bytes long and start with "//";
 * otherwise an INVALID refusal is written. On success a new TrailerWriter, limited to
 * kStreamBlobDataLimit, goes with the output to subscribe_watch. From then on the subscription
 * holds both.
 */
#include "commands/watch.hpp"

#include "vusk/common/log.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "commands/command_error.hpp"
#include "streaming_common.hpp"

namespace vusk::vuskd::commands::watch {
namespace {

const std::shared_ptr<spdlog::logger>& watch_log() {
  static const auto log = vusk::log::get("vuskd::commands::watch");
  return log;
}

}  // namespace

Result<std::string> fatal_bytes(std::string_view type, std::string_view detail) {
  return streaming::fatal_blob_bytes(type, detail);
}

asio::awaitable<Result<void>> handle_watch(std::unique_ptr<stream_output::StreamOutput> output,
                                           const request::ParsedRequest& request,
                                           const acl::Identity& identity,
                                           repository::Repository& repo) {
  auto arg = streaming::argument(request.data());
  if (!arg) co_return Unexpected(std::move(arg).error());
  const std::string prefix(arg->value_or(""));
  if (prefix.size() < 2 || !prefix.starts_with("//")) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kInvalid, "prefix: WATCH requires coordinate argument"));
  }
  vusk::log::info(*watch_log(), "RX: WATCH {}", prefix);
  // Each subscription gets its own framer, so the Blob state it tracks belongs to this one
  // connection.
  auto framer = std::make_unique<packet::TrailerWriter>(
      packet::TrailerWriter::blob_with_max_size(streaming::kStreamBlobDataLimit));
  auto subscribed = repo.subscribe_watch(std::move(output), std::move(framer), prefix, identity);
  // A refused subscription is only logged. The handler still returns success, and since `output`
  // has already been moved away it cannot write a refusal.
  if (!subscribed) {
    vusk::log::error(*watch_log(), "WATCH: subscribe failed: {}", subscribed.error().message());
  }
  co_return Result<void>();
}

}  // namespace vusk::vuskd::commands::watch
