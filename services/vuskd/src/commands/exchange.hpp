#pragma once
// EXCHANGE: reconciles packets with a client within one request. The
// request data lists NEED <address> and HAVE <address> lines; the daemon
// answers a sealed status ("PENDING" or "FIN", then one "<STATUS>
// <address>" line per item), then, when PENDING, sends the SEND items'
// packets while it reads and stores the RECV items' packets, and ends with
// the same status under "FIN".
//
//   NEED, pre-check denies read          DENY
//   NEED, found by get                   SEND   (any failure: DENY)
//   HAVE, pre-check denies read          DENY
//   HAVE, found by get                   HAVE
//   HAVE, absent, pre-check denies write DENY
//   HAVE, absent Blob hash               DENY   (no client may store a
//                                                top-level Blob)
//   HAVE, absent                         RECV   (any other failure: DENY)
// The pre-check is the caller's own rule set (none for Internal, ring0 and
// a group guest) and skips hash items; every lookup is a get under the
// caller's identity, so the repository's read check applies as for GET.
//
// Any failure is answered with a Null FATAL INTERNAL exchange <message>.
// Limits: 1024 items; received bytes are read 8192 at a time and buffered
// at most one largest packet ahead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/segment/exchange_reply.hpp"
#include "vusk/segment/exchange_request.hpp"
#include "vusk/vuskd/acl/acl_config.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "socket/blocking_executor.hpp"
#include "socket/session_stream.hpp"

namespace vusk::vuskd::commands::exchange {

inline constexpr std::size_t kRecvReadSize = 8192;
// The sending half fetches its packets in batches, one trip to the blocking
// pool each, the next batch while the current one is written: a batch ends
// once it holds kSendBatchPackets packets or its packets reach
// kSendBatchBytes, so the half holds at most twice that beyond two packets.
inline constexpr std::size_t kSendBatchBytes = std::size_t{1} << 20;
inline constexpr std::size_t kSendBatchPackets = 64;

struct ExchangeItem {
  segment::ExchangeItem::Verb verb;
  packet::URC address;  // its text is the address exactly as the client wrote it
  segment::ExchangeStatus status = segment::ExchangeStatus::Deny;

  const std::string& text() const { return address.text(); }
  bool is_hash() const { return text().starts_with("////"); }
};

// The request's items in order; the messages of segment::parse_request_lines.
Result<std::vector<ExchangeItem>> parse_request_lines(std::string_view data);

// The caller's own rule set for the pre-check; none for Internal, ring0
// and a group guest. A failed setup lookup gives its message.
Result<std::optional<acl::AclConfig>> resolve_acl(repository::Repository& repo,
                                                  const acl::Identity& identity);

// One item's status (see the table above); an error of the rule check.
Result<segment::ExchangeStatus> resolve_single(repository::Repository& repo,
                                               const acl::Identity& identity,
                                               const acl::AclConfig* rules,
                                               const ExchangeItem& item);

// "PENDING" or "FIN", then "\n<STATUS> <address>" per item.
std::string format_response(const std::vector<ExchangeItem>& items, bool pending);

// The status text sealed by the repository key, App "🖧EXCHANGE".
Result<std::string> seal_response(repository::Repository& repo, std::string_view text);

// Checks one received packet against its RECV item and stores it:
// "INVALID packet: {}", "INVALID packet: expected blob for {}",
// "HASH_MISMATCH: expected {}, got {}", "INVALID packet: no versioned
// coordinate", "COORDINATE_MISMATCH: expected {}, got {}", or the store's
// message.
Result<void> validate_and_store(std::string_view bytes, const ExchangeItem& item,
                                repository::Repository& repo, const acl::Identity& identity);

// The Null reply FATAL INTERNAL exchange <message>.
Result<std::string> null_fatal_bytes(std::string_view message);

// What an exchange leaves the session to do.
enum class Continue {
  Yes,  // done, or failed before its "PENDING" reply: read the next request
  No,   // failed after "PENDING": unread packets of the client would be
        // taken for requests, so the session ends
};

// Runs one exchange on the session's stream and writes every reply.
// `unread` holds bytes the session read past the request; the receiving
// half takes them first (bytes of a packet left unfinished are dropped).
asio::awaitable<Continue> handle_exchange(socket::SessionStream& stream, std::string& unread,
                                          const acl::Identity& identity,
                                          const request::ParsedRequest& request,
                                          std::shared_ptr<repository::Repository> repo,
                                          socket::BlockingExecutor blocking);

}  // namespace vusk::vuskd::commands::exchange
