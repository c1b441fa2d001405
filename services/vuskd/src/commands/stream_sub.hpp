#pragma once
// STREAM_SUB: hands a connection to the stream relay as a subscriber of the
// live stream named by the first line of the request data.
//
// Refusals (one trailer-form Blob holding the FATAL line), in check order:
//   INVALID   "prefix: STREAM_SUB requires coordinate argument"  (a name
//             shorter than 2 bytes or not beginning "//")
//   FORBIDDEN "no read permission for stream '<name>'"  (also when the
//             access check itself fails)
// Fails, writing nothing, with "Expected utf-8 argument". After the handler
// the relay owns the connection and writes what it writes (the stream's
// bytes, or its own FATAL lines).

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "commands/stream_output.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"

namespace vusk::vuskd::commands::stream_sub {

asio::awaitable<Result<void>> handle_stream_sub(
    std::unique_ptr<stream_output::StreamOutput> output, const request::ParsedRequest& request,
    const acl::Identity& identity, repository::Repository& repo);

// One trailer-form Blob (data limit 32 MiB) holding FATAL <type> <detail>.
Result<std::string> fatal_bytes(std::string_view type, std::string_view detail);

}  // namespace vusk::vuskd::commands::stream_sub
