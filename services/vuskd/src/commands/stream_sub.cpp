/*
 * Checks a STREAM_SUB request and hands its connection to the repository's stream relay. The name
 * comes from streaming::argument. A name shorter than 2 bytes or not starting with "//" gets an
 * INVALID refusal. A failed or denied read check gets FORBIDDEN. Both refusals go through
 * streaming::write_refusal. When both checks pass, the output moves to the relay and the handler
 * returns success at once, without waiting for any stream data.
 */
#include "commands/stream_sub.hpp"

#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/segment/stream_relay.hpp"
#include "commands/command_error.hpp"
#include "streaming_common.hpp"

namespace vusk::vuskd::commands::stream_sub {
namespace {

const std::shared_ptr<spdlog::logger>& sub_log() {
  static const auto log = vusk::log::get("vuskd::commands::stream_sub");
  return log;
}

}  // namespace

Result<std::string> fatal_bytes(std::string_view type, std::string_view detail) {
  return streaming::fatal_blob_bytes(type, detail);
}

asio::awaitable<Result<void>> handle_stream_sub(
    std::unique_ptr<stream_output::StreamOutput> output, const request::ParsedRequest& request,
    const acl::Identity& identity, repository::Repository& repo) {
  auto arg = streaming::argument(request.data());
  if (!arg) co_return Unexpected(std::move(arg).error());
  // Empty request data gives no argument, which becomes the empty string here; the length check
  // below then refuses it as INVALID.
  const std::string name(arg->value_or(""));
  if (name.size() < 2 || !name.starts_with("//")) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kInvalid, "prefix: STREAM_SUB requires coordinate argument"));
  }
  vusk::log::info(*sub_log(), "RX: STREAM_SUB {}", name);
  auto allowed = repo.check_permission(identity, acl::AclOperation::Read, name);
  if (!allowed || !*allowed) {
    co_return co_await streaming::write_refusal(
        *output,
        fatal_bytes(wire::kForbidden, fmt::format("no read permission for stream '{}'", name)));
  }
  // After this move `output` is null, so the handler writes nothing further to the subscriber.
  repo.stream_relay().subscribe(name, std::move(output));
  co_return Result<void>();
}

}  // namespace vusk::vuskd::commands::stream_sub
