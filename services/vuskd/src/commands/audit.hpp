#pragma once
// AUDIT: subscribes a ring0 connection to the repository's audit lines.
// The filter is the first line of the request data, "ALL" when there is
// none. Refusals (one trailer-form Blob holding the FATAL line), in check
// order:
//   FORBIDDEN "AUDIT requires ring0 identity"   before the argument is read
//   INVALID   "selector: unknown '<piece>'"     the first comma-separated,
//             trimmed piece that is none of ALL, 🖧GET, 🖧STORE, 🖧WATCH,
//             🖧DETACH (the exact filter "ALL" passes as a whole)
// Fails, writing nothing, with "Expected utf-8 argument". The loop receives
// the filter as read, neither trimmed nor split.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "commands/stream_output.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands::audit {

asio::awaitable<Result<void>> handle_audit(std::unique_ptr<stream_output::StreamOutput> output,
                                           const request::ParsedRequest& request,
                                           const acl::Identity& identity,
                                           repository::Repository& repo);

// The first piece of `filter` that is no selector, trimmed; nothing when
// every piece is one.
std::optional<std::string> unknown_selector(std::string_view filter);

// One trailer-form Blob (data limit 32 MiB) holding FATAL <type> <detail>.
Result<std::string> fatal_bytes(std::string_view type, std::string_view detail);

}  // namespace vusk::vuskd::commands::audit
