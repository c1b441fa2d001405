#pragma once
// WATCH: subscribes a connection to the index events under a coordinate
// prefix. The argument is the first line of the request data; it must be
// at least 2 bytes and begin with "//".
//
// What the connection then carries is one trailer-form Blob that grows by
// one line per event (the repository's watch loop writes it). Refusals,
// written as one complete trailer-form Blob whose data is the FATAL line,
// after which the connection closes:
//   INVALID   "prefix: WATCH requires coordinate argument"
// Fails, writing nothing, with "Expected utf-8 argument" for data that is
// not UTF-8. A subscription the repository refuses is logged ("WATCH:
// subscribe failed: {}") and the connection closes without a reply.

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "commands/stream_output.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands::watch {

asio::awaitable<Result<void>> handle_watch(std::unique_ptr<stream_output::StreamOutput> output,
                                           const request::ParsedRequest& request,
                                           const acl::Identity& identity,
                                           repository::Repository& repo);

// One trailer-form Blob (data limit 32 MiB) holding FATAL <type> <detail>.
Result<std::string> fatal_bytes(std::string_view type, std::string_view detail);

}  // namespace vusk::vuskd::commands::watch
