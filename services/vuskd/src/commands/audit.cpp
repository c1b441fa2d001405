/*
 * Handles the AUDIT command by subscribing a ring0 connection to the repository's audit stream.
 * The handler checks the identity first, then reads the optional filter argument, which defaults
 * to "ALL". It then checks every selector in the filter, and only after that hands the output, a
 * size-capped blob framer, the filter and the identity to the repository. Either refusal is
 * written as a single fatal blob through the streaming helpers.
 */
#include "commands/audit.hpp"

#include <array>

#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "commands/command_error.hpp"
#include "streaming_common.hpp"

namespace vusk::vuskd::commands::audit {
namespace {

const std::shared_ptr<spdlog::logger>& audit_log() {
  static const auto log = vusk::log::get("vuskd::commands::audit");
  return log;
}

constexpr std::array<std::string_view, 5> kSelectors = {
    "ALL", wire::command::kGet, wire::command::kStore, wire::command::kWatch, wire::command::kDetach};

// Tests the six ASCII whitespace characters directly, so the result does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> fatal_bytes(std::string_view type, std::string_view detail) {
  return streaming::fatal_blob_bytes(type, detail);
}

// An empty piece counts as unknown: "" or "ALL," returns an empty string.
std::optional<std::string> unknown_selector(std::string_view filter) {
  if (filter == "ALL") return std::nullopt;
  // Example: "ALL, X" first checks "ALL", which is known, then drops up to and past the comma and
  // trims " X" to "X", which is unknown and returned.
  while (true) {
    const std::size_t comma = filter.find(',');
    const std::string_view piece = trim(filter.substr(0, comma));
    bool known = false;
    for (const std::string_view s : kSelectors) known = known || piece == s;
    if (!known) return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    filter.remove_prefix(comma + 1);
  }
}

asio::awaitable<Result<void>> handle_audit(std::unique_ptr<stream_output::StreamOutput> output,
                                           const request::ParsedRequest& request,
                                           const acl::Identity& identity,
                                           repository::Repository& repo) {
  vusk::log::debug(*audit_log(), "AUDIT: checking ring0 identity {}", identity);
  if (!repo.is_ring0(identity)) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kForbidden, "AUDIT requires ring0 identity"));
  }
  auto arg = streaming::argument(request.data());
  if (!arg) co_return Unexpected(std::move(arg).error());
  // The filter is passed on exactly as read; it is trimmed and split only for checking.
  const std::string filter(arg->value_or("ALL"));
  if (auto unknown = unknown_selector(filter)) {
    co_return co_await streaming::write_refusal(
        *output, fatal_bytes(wire::kInvalid, fmt::format("selector: unknown '{}'", *unknown)));
  }
  // Each blob the subscription writes carries at most kStreamBlobDataLimit data bytes.
  auto framer = std::make_unique<packet::TrailerWriter>(
      packet::TrailerWriter::blob_with_max_size(streaming::kStreamBlobDataLimit));
  vusk::log::info(*audit_log(), "AUDIT subscribe {}", filter);
  auto subscribed = repo.subscribe_audit(std::move(output), std::move(framer), filter, identity);
  // A failed subscription is only logged, and the handler still returns success.
  if (!subscribed) {
    vusk::log::error(*audit_log(), "AUDIT: subscribe failed: {}", subscribed.error().message());
  }
  co_return Result<void>();
}

}  // namespace vusk::vuskd::commands::audit
