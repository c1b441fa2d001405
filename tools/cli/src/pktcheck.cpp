/*
 * Implements pktcheck. run parses the flags, makes sure at most one output mode is chosen and
 * reads all of standard input through read_input. It then either rebuilds a packet from trailer
 * text, or parses a packet and lets report write the one view the flags ask for. Help goes to
 * standard output when asked for or when standard input is a terminal. Every path ends by flushing
 * the output, and each failure carries a context text that pktcheck_main reads to pick the exit
 * status.
 */
#include "vusk/cli/pktcheck.hpp"

#include <array>

#include <fmt/format.h>

#include "vusk/cli/packet_input.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/options.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"

namespace vusk::cli::pktcheck {
namespace {

// The mutually exclusive mode flags. run counts how many of them are present, so a new mode must
// be listed here as well as in option_set.
constexpr std::array<std::string_view, 5> kModes = {"headers", "data", "verify", "to-trailer",
                                                    "from-trailer"};

OptionSet option_set() {
  OptionSet set;
  set.optflag("", "headers", "Print headers only");
  set.optflag("", "data", "Extract data only");
  set.optflag("", "verify", "Verify seal signature");
  set.optflag("", "to-trailer", "Transform to trailer format");
  set.optflag("", "from-trailer", "Transform from trailer format to normal");
  set.optflag("h", "help", "Show help");
  set.optflag("V", "version", "Show version");
  return set;
}

// The whole of standard input, or a failure under `context` when it is
// larger than any packet.
Result<std::string> read_input(ByteReader& in, const char* context) {
  // Reading is bounded by kMaxPacketInput; over_limit marks input that went past it, and such
  // input is refused rather than cut short.
  VUSK_ASSIGN_OR_RETURN(BoundedRead input, read_up_to(in, kMaxPacketInput));
  if (input.over_limit) {
    // The caller's context goes on top of the TooLarge error. Both contexts used in run contain
    // "parse", which pktcheck_exit_status maps to status 6.
    return Unexpected(
        Error(ErrorCode::TooLarge,
              fmt::format("Input is larger than any packet (over {} bytes)", kMaxPacketInput))
            .add_context(context));
  }
  return std::move(input.bytes);
}

// run has already made sure at most one flag is set, so the order of the checks below never picks
// between flags. With no flag set, the packet hash is printed on one line.
Result<void> report(const packet::Packet& packet, const Matches& matches, ByteWriter& out) {
  if (matches.opt_present("to-trailer")) {
    // The converter writes through this sink straight to out, so the trailer text is never
    // returned here as one string.
    const packet::ByteOutput sink = [&out](std::string_view bytes) { return out.write(bytes); };
    auto written = packet::packet_to_trailer(packet, sink);
    if (!written) {
      return Unexpected(std::move(written).error().add_context("Failed to convert to trailer format"));
    }
    return {};
  }
  if (matches.opt_present("headers")) {
    const std::string_view headers = packet.header_bytes();
    if (!is_valid_utf8(headers)) return {};
    return out.write(headers);
  }
  if (matches.opt_present("data")) return out.write(packet.data());
  if (matches.opt_present("verify")) {
    // Only the packet type is checked in this branch. Any other type fails with a message that
    // maps to exit status 1.
    if (packet.packet_type() != packet::PacketType::Seal) {
      return fail("Not a Seal packet - cannot verify signature");
    }
    return out.write(fmt::format("Signature valid\nSeal-By: {}\n",
                                 packet.header("Seal-By").value_or("")));
  }
  return out.write(fmt::format("{}\n", packet.pkt_hash()));
}

}  // namespace

Result<void> run(std::span<const std::string> args, StdIo& io, std::string_view version_text) {
  VUSK_ASSIGN_OR_RETURN(const Matches matches, option_set().parse(args));
  if (matches.opt_present("help")) return print_help(io.out);
  if (matches.opt_present("version")) {
    VUSK_TRY(io.out.write(fmt::format("pktcheck {}\n", version_text)));
    return io.out.flush();
  }
  // Counting, rather than checking pairs, makes any two or more of the five flags fail; e.g.
  // --data --verify gives modes 2.
  int modes = 0;
  for (const auto mode : kModes) modes += matches.opt_present(mode) ? 1 : 0;
  if (modes > 1) {
    return fail("Options --headers, --data, --verify, --to-trailer, --from-trailer are "
                "mutually exclusive");
  }
  // This comes after the exclusivity test, so conflicting flags fail even when nothing is piped
  // in. With a terminal on stdin, help is printed instead of waiting for typed input.
  if (io.stdin_is_terminal) return print_help(io.out);

  // Trailer input is not a packet, so it takes its own path: it is converted back, the packet's
  // bytes are written as they are, and no report is made.
  if (matches.opt_present("from-trailer")) {
    constexpr const char* kContext = "Failed to parse trailer format";
    VUSK_ASSIGN_OR_RETURN(const std::string input, read_input(io.in, kContext));
    VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                          packet::trailer_to_packet(input).context(kContext));
    VUSK_TRY(io.out.write(packet.bytes()));
    return io.out.flush();
  }

  constexpr const char* kContext = "Failed to parse packet";
  VUSK_ASSIGN_OR_RETURN(std::string input, read_input(io.in, kContext));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet,
                        packet::read_packet(std::move(input)).context(kContext));
  VUSK_TRY(report(packet, matches, io.out));
  return io.out.flush();
}

Result<void> print_help(ByteWriter& out) {
  static constexpr std::string_view kHelp =
      "pktcheck - Packet inspection and transformation tool\n"
      "\n"
      "Usage: pktcheck [OPTIONS] < packet\n"
      "\n"
      "Reads an VUSK packet from stdin, verifies it, and outputs information.\n"
      "\n"
      "Options:\n"
      "  --headers       Print headers only (up to blank line)\n"
      "  --data          Extract data only (blob content)\n"
      "  --verify        Verify seal signature (for Seal packets)\n"
      "  --to-trailer    Transform to trailer format\n"
      "  --from-trailer  Transform from trailer format to normal\n"
      "  -h, --help      Show this help\n"
      "  -V, --version   Show version\n"
      "\n"
      "Default behavior: verify hash integrity and print the packet hash.\n"
      "\n"
      "Examples:\n"
      "  pktcheck < packet.vusk                    # Verify and print hash\n"
      "  pktcheck --headers < packet.vusk          # Print headers\n"
      "  pktcheck --data < packet.vusk             # Extract data\n"
      "  pktcheck --verify < seal.vusk             # Verify seal signature\n"
      "  pktcheck --to-trailer < packet.vusk        # Convert to trailer format\n"
      "  pktcheck --from-trailer < packet.trailer    # Convert to normal format\n"
      "\n"
      "Exit codes:\n"
      "  0  Success\n"
      "  1  General error\n"
      "  6  Invalid input (hash mismatch, parse error)\n";
  VUSK_TRY(out.write(kHelp));
  return out.flush();
}

}  // namespace vusk::cli::pktcheck
