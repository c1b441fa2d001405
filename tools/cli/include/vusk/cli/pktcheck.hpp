#pragma once
// The packet-checking module: reads one packet from standard input,
// validates it (every hash and a Seal's signature) and prints its hash,
// header part or data, reports its signature, or converts it between the
// normal and the trailer form. Used by the `pktcheck` program and the
// `pktcheck` command of `vusk`; neither the module nor its caller's choice
// of exit status lives here.

#include <span>
#include <string>
#include <string_view>

#include "vusk/cli/std_io.hpp"
#include "vusk/common/result.hpp"

namespace vusk::cli::pktcheck {

// Runs the check with the argument words after the program or command
// name, on io.in and io.out (io.err is not used). `version_text` follows
// "pktcheck " in the version line. Failures, outermost message:
//   the option parser's own message
//   "Options --headers, --data, --verify, --to-trailer, --from-trailer are
//    mutually exclusive"                  (before any input is read)
//   "Failed to parse trailer format"     (--from-trailer)
//   "Failed to parse packet"             (every other mode)
//   "Failed to convert to trailer format"
//   "Not a Seal packet - cannot verify signature"
//   the system's error text when reading or writing fails.
// Input beyond kMaxPacketInput bytes (packet_input.hpp) is not read and
// fails as a packet that does not parse.
Result<void> run(std::span<const std::string> args, StdIo& io, std::string_view version_text);

// The help text.
Result<void> print_help(ByteWriter& out);

}  // namespace vusk::cli::pktcheck
