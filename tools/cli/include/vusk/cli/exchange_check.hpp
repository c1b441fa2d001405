#pragma once
// What `vusk exchange` accepts from a remote: the phase-1 pairs must name
// items of the request, only offered items (HAVE) are sent when the remote
// asks for them (RECV), and each received packet must be the item the
// remote announced (SEND) at its position, checked as a repository checks
// the packets it receives. Pure.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/segment/exchange_reply.hpp"
#include "vusk/segment/exchange_request.hpp"

namespace vusk::cli {

// A NEED or HAVE file's text as items of `verb`: lines split at LF (a CR
// before the LF dropped), trimmed, empty ones skipped; a leading "NEED " or
// "HAVE " is stripped, and `warn` receives "warning: stripping '{}' prefix
// from line (file expects bare coordinates)" for it.
std::vector<segment::ExchangeItem> exchange_file_items(
    std::string_view text, segment::ExchangeItem::Verb verb,
    const std::function<void(std::string)>& warn);

// Fails with "remote answered an item not requested: {}" for the first
// pair whose text is no item of the request.
Result<void> check_phase1_items(const segment::ExchangePhase1& phase1,
                                const std::vector<segment::ExchangeItem>& request);

// The texts to send: RECV pairs naming a HAVE item, in reply order.
std::vector<std::string> items_to_send(const segment::ExchangePhase1& phase1,
                                       const std::vector<segment::ExchangeItem>& request);

// A received packet against the SEND item it answers. Failures: "INVALID
// packet: expected blob for {}", "HASH_MISMATCH: expected {}, got {}",
// "INVALID packet: no versioned coordinate", "COORDINATE_MISMATCH:
// expected {}, got {}".
Result<void> check_received(const packet::Packet& received, std::string_view item);

}  // namespace vusk::cli
