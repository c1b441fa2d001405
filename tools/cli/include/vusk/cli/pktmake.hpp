#pragma once
// The packet-building module: builds one Blob, Plex or Seal offline, whole
// in memory or streamed in the trailer form while the input is read, and
// checks an existing packet file for pass-through. The callers (the
// `pktmake` program and the `pktmake` command of `vusk`) parse their own
// command lines into PktmakeOptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/cli/std_io.hpp"
#include "vusk/common/result.hpp"
#include "vusk/packet/data_spool.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::cli::pktmake {

enum class Mode { Blob, Plex, Seal };

// The streaming data limit when none is given: 32 MiB.
inline constexpr std::uint64_t kDefaultStreamMaxSize = packet::kMaxData;
// Bytes read from the input for the first piece while streaming, so that
// output starts at once; every later piece is up to kReadPiece.
inline constexpr std::size_t kStreamPiece = 16384;
inline constexpr std::size_t kReadPiece = 256 * 1024;

struct PktmakeOptions {
  std::optional<std::uint64_t> max_size;  // streaming only
  std::string group;
  std::string app;
  std::string location;
  std::vector<std::pair<std::string, std::string>> headers;  // in command-line order
  std::optional<std::string> tai;                            // now when absent
  std::optional<std::string> key;                            // "&." text, Seal only
  bool stream = false;
  Mode mode = Mode::Plex;

  // Blob: refuses custom headers ("Blob mode does not accept custom
  // headers") and checks nothing else. Plex and Seal: the group and app
  // (labels "Group", "App"), the location and a given TAI. Seal then needs
  // a key ("Signing key required for seal mode") that decodes as a typed
  // text (the signature library's error) of type "&" ("Expected &. signing
  // key, got {}").
  Result<void> validate() const;

  // The given TAI text, or the current TAI.
  std::string tai_or_now() const;
};

// "100", "+5", " 64K ", "2m", "1G", "3B": a byte count. Fails with "Empty
// size string", or "Invalid number in size" over the number's fault
// (also when the count does not fit in 64 bits).
Result<std::uint64_t> parse_size(std::string_view text);

// "Name: Value" split at its first ": ". Fails with "Header too large: {}
// bytes (max 1024)", "Invalid header format '{}'. Expected 'Name: Value'",
// "Invalid header value: '{}'" (empty, or the text ends in a blank or LF)
// or "Header value contains control character". The name is checked by
// the packet builders, not here.
Result<std::pair<std::string, std::string>> parse_header(std::string_view text);

// A reader over the file at `path` ("Failed to open: {}" over the system's
// error), or over `stdin_reader` (not owned) when there is no path.
Result<std::unique_ptr<ByteReader>> get_input(const std::optional<std::string>& path,
                                              ByteReader& stdin_reader);

// The whole input for create_packet. Reads at most one byte more than a
// packet may carry, so that an oversized input fails in the builder with
// its own message instead of filling memory.
Result<std::string> read_whole_input(ByteReader& reader);

// validate, then the packet in normal form.
Result<std::string> create_packet(const PktmakeOptions& options, std::string_view data);

// validate, then the trailer form of the packet, written to `out` piece by
// piece as the input is read (kStreamPiece, then kReadPiece bytes at a
// time). The custom headers are sorted by name (stable, bytewise). Without
// a `spool`, an input of known size (input.size_left(), a regular file)
// within the limit is hashed as it is read and kept nowhere; any other is
// kept in memory up to a few MiB, then in an anonymous temporary file, and
// read back once for the hashes, so memory stays bounded whatever the
// input size. A given `spool` is always used. Fails with the input's, the
// writer's ("Data size exceeds {} byte limit", "Data changed size while
// read: ...") or the output's error; bytes written before a failure stay
// written.
Result<void> create_packet_streaming(const PktmakeOptions& options, ByteReader& input,
                                     ByteWriter& out,
                                     std::unique_ptr<packet::DataSpool> spool = nullptr);

// The bytes of the file at `path`, unchanged, once they read as exactly
// one valid packet. Fails with "Failed to read file: {}" or "Invalid packet
// format", each over its cause.
Result<std::string> passthrough(const std::string& path);

// The help text. `command` is how the usage lines name the command.
Result<void> print_help(ByteWriter& out, std::string_view command = "vusk pktmake");

}  // namespace vusk::cli::pktmake
