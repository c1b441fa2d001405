#pragma once
// The bridge's named bounds: every buffer filled from the network stops at
// one of these, so a peer or a web server cannot make it grow without end.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vusk/packet/limits.hpp"

namespace vusk::tolvd {

// One HTTP response as read, head and body: 256 MiB. Nothing larger can
// become packets (32 MiB unchunked, at most ~507 links of 32 MiB chunked
// fill far less in practice), so this loses no response worth keeping.
inline constexpr std::size_t kMaxResponseBytes = 268435456;
// Each read from a web server.
inline constexpr std::size_t kHttpReadSize = 8192;
// Header lines of one response head.
inline constexpr std::size_t kMaxResponseFields = 128;
// Requests of one fetch: the first and up to ten redirects.
inline constexpr int kMaxRequests = 11;
// A connect or read that waits this long fails, when no --timeout is set.
inline constexpr std::chrono::seconds kIdleTimeout{60};

// Serve framing: one line, LF included; header lines of one packet; the
// announced data (the Null limit of the packet format, 34 MiB).
inline constexpr std::size_t kMaxFrameLine = 2048;
inline constexpr std::size_t kMaxFrameHeaderLines = 1024;
inline constexpr std::uint64_t kMaxFrameData = packet::kMaxNullData;
// Each read from a peer.
inline constexpr std::size_t kPeerReadSize = 4096;

// Chunking defaults and the largest chunk (one Blob).
inline constexpr std::uint64_t kDefaultChunkThreshold = packet::kMaxData;
inline constexpr std::uint64_t kDefaultChunkSize = packet::kMaxData;
inline constexpr std::uint64_t kMaxChunkSize = packet::kMaxData;
inline constexpr std::uint64_t kMaxUnchunkedBody = packet::kMaxData;

}  // namespace vusk::tolvd
