#pragma once
// The pure half of reading a daemon's replies, shared by the blocking and
// the asynchronous connections: where a packet ends in received bytes, and
// what a reply packet means (an ERROR or FATAL line, a reply Seal of the
// wrong key, the data of a text reply).
//
// Memory stays within one largest packet: a head that cannot become a
// packet is refused as soon as that is known, not after the peer closes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/client/error.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::client::internal {

// Bytes read in one step while a packet is still arriving.
inline constexpr std::size_t kReadStep = 4096;

// "expected packet mark, got: [48, 54, 54, 50]": the four bytes as two-digit
// lower-case hexadecimal numbers.
std::string mark_error_text(std::string_view first_four);

// The size of the whole packet at the front of `buffer`, which begins with
// the mark; nothing while more bytes may complete it. Fails (Packet) when
// it never can: the packet reader's message for a malformed Data-Length
// line or a packet that fails validation, "reply head exceeds {} bytes" for
// a head without its blank line past the largest head, "reply Data-Length
// {} exceeds {} bytes" past the largest Null.
ClientResult<std::optional<std::size_t>> packet_end(std::string_view buffer);

// The data of a reply: not UTF-8 is "invalid UTF-8 in error response: {}";
// ERROR <code> <message> and FATAL <code> <message> (at least six bytes,
// trailing white space dropped) are the Response and Fatal errors.
ClientResult<void> check_null_error(std::string_view data);

// A reply Seal must be sealed by `repo_key` when that names a key (not
// empty, not "0"); any other packet passes.
ClientResult<void> check_reply_seal(const packet::Packet& reply, std::string_view repo_key);

// The error a validated packet carries as a reply: a Null's data through
// check_null_error. Other packets carry none.
ClientResult<void> check_packet_error(const packet::Packet& reply);

// The data of a text reply (a Null or a Seal); for a Seal the bytes after
// its first blank line pass check_null_error too. Other types fail with
// "expected Seal or Null response, got {}".
ClientResult<std::string_view> reply_data(const packet::Packet& reply);

// Reads and checks the bytes of a whole packet: the packet reader's message
// on failure, then check_packet_error, then check_reply_seal when `repo_key`
// is given.
ClientResult<packet::Packet> accept_packet(std::string bytes,
                                           std::optional<std::string_view> repo_key);

}  // namespace vusk::client::internal
