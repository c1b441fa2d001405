/*
 * Builds named malformed or unexpected datagrams for tests that feed each one to an endpoint and
 * expect it dropped. long_head and padded are the building blocks: long_head writes a first byte,
 * a four-byte version, then two length-8 connection ids, and padded stretches a header to a set
 * size with filler.
 */
#pragma once
// Datagrams no QUIB stack would send, by length and header shape: what a
// peer (or anyone who can reach the port) may throw at an endpoint.

#include <cstdint>
#include <string>
#include <vector>

namespace vusk::quib::testing {

struct Shape {
  const char* name;
  std::string bytes;
};

// resize also cuts a head longer than size. The default 1200 is QUIC's minimum client Initial
// datagram size.
inline std::string padded(std::string head, std::size_t size = 1200, char fill = '\x5a') {
  head.resize(size, fill);
  return head;
}

// A version 1 long header of packet type bits `first` with 8-byte ids.
inline std::string long_head(char first, const std::string& version = std::string("\0\0\0\1", 4)) {
  // Always 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes.
  return std::string(1, first) + version + '\x08' + std::string(8, '\x11') + '\x08' +
         std::string(8, '\x22');
}

inline std::vector<Shape> malformed_datagrams() {
  // Built with an explicit length because the literal starts with NUL bytes and would otherwise be
  // empty.
  const std::string v1("\0\0\0\1", 4);
  // The cases cover, in order: truncation at each header field, lengths that run past the
  // datagram's end (two-byte QUIC varints, prefix 0x40), Initial packets with bad sizes or
  // payloads, packet types a server never accepts, unknown versions, and a full datagram of 0xff
  // bytes.
  return {
      {"empty", ""},
      {"one_zero_byte", std::string(1, '\0')},
      {"one_long_header_byte", "\xc0"},
      {"one_short_header_byte", "\x40"},
      {"short_header_shorter_than_cid", "\x40" + std::string(10, '\x33')},
      {"short_header_cid_only", "\x40" + std::string(16, '\x33')},
      {"short_header_unknown_connection", "\x41" + std::string(16, '\x33') + std::string(40, '\x17')},
      {"long_header_cut_in_version", "\xc0\x00\x00"},
      {"long_header_without_cid_lengths", "\xc0" + v1},
      {"long_header_dcid_over_20", "\xc0" + v1 + '\x15' + std::string(21, '\x11') + '\x00'},
      {"long_header_cut_in_dcid", "\xc0" + v1 + '\x10' + std::string(4, '\x11')},
      {"long_header_cut_in_scid", "\xc0" + v1 + '\x08' + std::string(8, '\x11') + '\x10' + "ab"},
      {"initial_cut_after_ids", long_head('\xc0')},
      {"initial_length_past_end", long_head('\xc0') + '\x00' + "\x44\xd0" + std::string(20, '\x01')},
      {"initial_token_length_past_end", padded(long_head('\xc0') + "\x7f\xff")},
      {"initial_short_dcid",
       padded(std::string("\xc0", 1) + v1 + '\x04' + "abcd" + '\x08' + std::string(8, '\x22') +
              '\x00' + "\x44\x00")},
      {"initial_undersized", long_head('\xc0') + '\x00' + "\x40\x40" + std::string(64, '\x01')},
      {"initial_garbage_payload", padded(long_head('\xc0') + '\x00' + "\x44\x9c")},
      {"zero_rtt_unknown_connection", padded(long_head('\xd0') + "\x44\x9c")},
      {"handshake_unknown_connection", padded(long_head('\xe0') + "\x44\x9c")},
      {"retry_to_server", padded(long_head('\xf0'))},
      {"unknown_version_short", long_head('\xc0', "\x0a\x0a\x0a\x0a")},
      {"unknown_version_padded", padded(long_head('\xc0', "\x0a\x0a\x0a\x0a"))},
      {"version_negotiation_to_server", padded(long_head('\x80', std::string(4, '\0')))},
      {"all_ones", std::string(1500, '\xff')},
  };
}

}  // namespace vusk::quib::testing
