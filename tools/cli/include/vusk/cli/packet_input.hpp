#pragma once
// How many bytes a reader of one whole packet takes in before it gives up.

#include <cstddef>

#include "vusk/packet/limits.hpp"

namespace vusk::cli {

// No valid packet, in normal or trailer form, is this large. The largest
// is a Seal in trailer form with 32 MiB of data: escaping adds 3 bytes to
// every 8-byte pattern, so its data can grow to 44 MiB; headers, hash
// lines and signature add less than 1 MiB (at most 512 extra headers of
// 1024 bytes). A Null holds at most 34 MiB of data and has no trailer form.
inline constexpr std::size_t kMaxPacketInput = 48u * 1024 * 1024;

namespace detail {
inline constexpr std::size_t kHeaderAllowance = 1024u * 1024;
inline constexpr std::size_t kMaxEscapedData = packet::kMaxData / 8 * 11;
static_assert(kMaxPacketInput >= kMaxEscapedData + kHeaderAllowance);
static_assert(kMaxPacketInput >= packet::kMaxNullData + kHeaderAllowance);
static_assert(packet::kMaxExtraHeaders * (packet::kMaxHeaderLine + 1) + 8192 < kHeaderAllowance);
}  // namespace detail

}  // namespace vusk::cli
