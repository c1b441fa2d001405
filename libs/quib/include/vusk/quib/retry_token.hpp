#pragma once
// Address-validation tokens of Retry packets: 16 random bytes, then the
// original destination connection id and the issue time sealed under a key
// of their own (derived from the master key and the random bytes), with
// the client's address as associated data. Pure: the caller gives the time.

#include <cstdint>
#include <optional>
#include <string>

#include "vusk/common/bytes.hpp"
#include "vusk/quib/keys.hpp"

namespace vusk::quib {

inline constexpr std::size_t kTokenRandomLen = 16;

// `address` is the client's address identity (Address::identity()).
std::string issue_retry_token(const VuskHandshakeTokenKey& key, ByteSpan original_dcid,
                              ByteSpan address, std::uint64_t now_ns);

// The original destination connection id, or none when the token is not
// one of ours, was issued to another address, or is older than
// `lifetime_ns` (or dated in the future).
std::optional<std::string> check_retry_token(const VuskHandshakeTokenKey& key, ByteSpan token,
                                             ByteSpan address, std::uint64_t now_ns,
                                             std::uint64_t lifetime_ns);

}  // namespace vusk::quib
