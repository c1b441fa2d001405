#pragma once
// STREAM_PUB: a publisher's connection that carries a live stream of
// trailer-form segments. Every byte goes on to the relay at once; every
// complete segment is stored under the publisher's identity, then marked
// complete.
//
// Refusals (one trailer-form Blob holding the FATAL line), in check order;
// nothing is registered after any of them:
//   INVALID   "prefix: STREAM_PUB requires coordinate argument"
//   FORBIDDEN "no write permission for stream '<name>'" (also when the
//             access check itself fails)
//   INTERNAL  seal_ok_response's message ("NOT_FOUND ring0 keys", ...)
// Fails, writing nothing, with "Expected utf-8 argument". After the
// acknowledgement nothing more is written to the publisher; the end of the
// connection is its only signal of a failure.
//
// Limits: reads of at most kPublishReadSize bytes; at most
// kMaxPendingSegment bytes of one unfinished segment ("segment too large").
// While the relay holds more than its backlog limit of posted bytes, the
// loop reads nothing more from the publisher.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/segment/stream_relay.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "commands/stream_output.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "socket/blocking_executor.hpp"

namespace vusk::vuskd::commands::stream_pub {

inline constexpr std::size_t kPublishReadSize = 262144;
inline constexpr std::size_t kMaxPendingSegment = packet::kMaxNullData;

// Segments are stored on `blocking`, one at a time.
asio::awaitable<Result<void>> handle_stream_pub(
    std::unique_ptr<stream_output::StreamOutput> output, const request::ParsedRequest& request,
    const acl::Identity& identity, std::shared_ptr<repository::Repository> repo,
    socket::BlockingExecutor blocking);

// The acknowledgement: a Seal by the repository key, Group "repo", App
// "🖧STREAM_PUB", Location "<repo name>/0", TAI now, data "OK". Fails with
// "NOT_FOUND ring0 keys", the Seal writer's message, or "INTERNAL repo key
// mismatch".
Result<std::string> seal_ok_response(repository::Repository& repo);

// Relays and stores until the publisher's stream ends (success) or fails;
// the caller ends the stream with the relay.
asio::awaitable<Result<void>> relay_loop(stream_output::StreamOutput& input,
                                         const segment::StreamRelay& relay, std::string_view name,
                                         std::shared_ptr<repository::Repository> repo,
                                         const acl::Identity& identity,
                                         socket::BlockingExecutor blocking);

// One trailer-form Blob (data limit 32 MiB) holding FATAL <type> <detail>.
Result<std::string> fatal_bytes(std::string_view type, std::string_view detail);

}  // namespace vusk::vuskd::commands::stream_pub
