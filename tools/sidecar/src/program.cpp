/*
 * Parses the command line and runs one subcommand. run picks create or verify by the first
 * argument; each command gives one output line or an error, which run writes to out or reports on
 * err. create_command gathers the file, coordinate, flags and key into CreateParams, then picks a
 * plain or chunked sidecar by the file's size. verify_command hands the file and an optional
 * sidecar path to verify. resolve_signing_key turns the -k text into an "&." key, and its messages
 * cut short or redact any text that could hold a secret.
 */
#include "vusk/sidecar/program.hpp"

#include <charconv>
#include <vector>

#include "vusk/client/auth.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/common/error_report.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/options.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/sidecar/create.hpp"
#include "vusk/sidecar/file_reader.hpp"
#include "vusk/sidecar/verify.hpp"

namespace vusk::sidecar {
namespace {

constexpr std::string_view kUsage =
    "Usage: vusk-sidecar <command> [options]\n"
    "\n"
    "Commands:\n"
    "  create <file> [//group/app/location] -k KEY   Create .sH3 sidecar\n"
    "  verify <file> [<sidecar>]                     Verify file against .sH3 sidecar\n";

// A signer text shown in a message: up to and including its first "|",
// then "<redacted>"; a text without "|" holds no secret.
std::string up_to_bar(std::string_view text) {
  // For "ring2:/u|pw" the message gets redact_secrets("ring2:/u|") followed by "<redacted>";
  // nothing after the bar is shown.
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return redact_secrets(text);
  return redact_secrets(text.substr(0, bar + 1)) + "<redacted>";
}

OptionSet create_options() {
  OptionSet options;
  // -H may repeat, each giving one header; --no-chunk takes no value.
  options.optopt("k", "key", "signing key (&.xxx.H3)", "KEY")
      .optopt("g", "group", "group name", "GROUP")
      .optopt("a", "app", "app name", "APP")
      .optopt("l", "location", "location path", "LOC")
      .optopt("t", "tai", "TAI timestamp (default: now)", "TAI")
      .optmulti("H", "header", "extra header (Name: Value)", "HDR")
      .optopt("o", "out", "output path (default: <file>.sH3)", "PATH")
      .optopt("", "chunk-size", "chunk threshold in bytes (default: " VUSK_PACKET_MAX_DATA_TEXT ")", "BYTES")
      .optflag("", "no-chunk", "disable chunking");
  return options;
}

Result<std::uint64_t> parse_chunk_size(std::string_view text) {
  std::string_view digits = text;
  // One leading '+' is allowed. A '-' is not accepted by from_chars for an unsigned type, so "-5"
  // fails as an invalid digit, as does "12k" because parsing stops early; "0" parses but is
  // refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid --chunk-size: cannot parse integer from empty string");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return fail("invalid --chunk-size: number too large to fit in target type");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("invalid --chunk-size: invalid digit found in string");
  }
  if (value == 0) return fail("--chunk-size must be > 0");
  return value;
}

Result<std::string> create_command(std::span<const std::string> args) {
  VUSK_ASSIGN_OR_RETURN(Matches matches, create_options().parse(args));
  const std::vector<std::string>& free = matches.free();
  if (free.empty()) return fail("usage: vusk-sidecar create <file> [-k KEY] [//group/app/location]");
  CreateParams params;
  params.file = free[0];
  std::optional<std::string> coordinate;
  // Only the first free argument after the file that starts with "//" is the coordinate; other
  // free arguments are ignored.
  for (std::size_t i = 1; i < free.size(); ++i) {
    if (free[i].size() >= 2 && free[i].starts_with("//")) {
      coordinate = free[i];
      break;
    }
  }
  packet::UrcParts parts;
  if (coordinate) {
    auto urc = packet::URC::parse(*coordinate);
    if (!urc) return fail("invalid coordinate: {}", urc.error().message());
    parts = urc->parts();
  }
  // Flags win over the coordinate. Group and app come from the coordinate only when they are
  // non-empty, but location is taken from any coordinate, even an empty one.
  std::optional<std::string> group = matches.opt_str("group");
  if (!group && !parts.group.empty()) group = parts.group;
  std::optional<std::string> app = matches.opt_str("app");
  if (!app && !parts.app.empty()) app = parts.app;
  std::optional<std::string> location = matches.opt_str("location");
  if (!location && coordinate) location = parts.location;

  const std::optional<std::string> key_text = matches.opt_str("key");
  if (!key_text) return fail("missing required flag: -k/--key");
  // The key is resolved before group, app and location are required, so a bad key is reported
  // first; a contextual ring2 signer needs the group here, from a flag or the coordinate.
  VUSK_ASSIGN_OR_RETURN(params.signing_key, resolve_signing_key(*key_text, group));
  if (!group) return fail("missing group: use -g/--group or provide a coordinate");
  if (!app) return fail("missing app: use -a/--app or provide a coordinate");
  if (!location) return fail("missing location: use -l/--location or provide a coordinate");
  params.group = *group;
  params.app = *app;
  params.location = *location;
  const std::optional<std::string> tai = matches.opt_str("tai");
  // Without -t the TAI is the current time, as text.
  params.tai = tai ? *tai : std::string(packet::Tai::now().text());
  for (const std::string& header : matches.opt_strs("header")) {
    // Split at the first ": ": "X-A: b: c" gives name "X-A" and value "b: c".
    const auto colon = header.find(": ");
    if (colon == std::string::npos) return fail("header must be 'Name: Value', got: {}", header);
    params.custom_headers.push_back({header.substr(0, colon), header.substr(colon + 2)});
  }
  params.output = matches.opt_str("out");
  if (const auto chunk = matches.opt_str("chunk-size")) {
    VUSK_ASSIGN_OR_RETURN(params.chunk_size, parse_chunk_size(*chunk));
  }
  params.no_chunk = matches.opt_present("no-chunk");
  // The mode follows the size at this moment; create and create_chunked then open the file again
  // and sign what they read.
  VUSK_ASSIGN_OR_RETURN(std::uint64_t size, file_size(params.file));
  // With the default chunk size of kMaxData, a file of exactly kMaxData bytes is signed plain and
  // one byte more goes chunked. A --chunk-size above kMaxData sends larger files to
  // create_chunked, which refuses that size, and sends files between the two sizes to create.
  if (!params.no_chunk && size > params.chunk_size) return create_chunked(params);
  // --no-chunk is checked against kDefaultChunkSize, not --chunk-size.
  if (params.no_chunk && size > kDefaultChunkSize) {
    return fail("file exceeds blob limit and --no-chunk is set");
  }
  return create(params);
}

Result<std::string> verify_command(std::span<const std::string> args) {
  // An empty option set: verify defines no flags.
  VUSK_ASSIGN_OR_RETURN(Matches matches, OptionSet().parse(args));
  const std::vector<std::string>& free = matches.free();
  if (free.empty()) return fail("usage: vusk-sidecar verify <file> [<sidecar>]");
  std::optional<std::string> sidecar;
  if (free.size() > 1) sidecar = free[1];
  VUSK_ASSIGN_OR_RETURN(Verified verified, verify(free[0], sidecar));
  return fmt::format("ok {} //{}/{}/{}", verified.seal_by, verified.group, verified.app,
                     verified.location);
}

}  // namespace

Result<std::string> resolve_signing_key(std::string_view text,
                                        const std::optional<std::string>& group) {
  // The tests run in this order, so an "&." text is returned untouched, and a text with '#' that
  // is not ring2 is read as "<label>#&.key", even one beginning "ring1:".
  if (text.starts_with("&.")) return std::string(text);
  if (text.starts_with("ring2:")) {
    auto parsed = client::Signer::parse(text);
    if (!parsed) return fail("invalid ring2 signer: {}", parsed.error().message());
    client::Signer signer = std::move(*parsed);
    // A contextual signer is first bound to the group; the bound signer then goes through the
    // explicit and ad hoc tests below.
    if (std::holds_alternative<client::Ring2ContextualSigner>(signer.variant())) {
      if (!group) {
        return fail("ring2:/<user>|<pass> requires a target group (use -g or provide a coordinate)");
      }
      auto bound = signer.derive_for(*group);
      if (!bound) return fail("{}", bound.error().message());
      signer = std::move(*bound);
    }
    if (const auto* explicit_key = std::get_if<client::Ring2Signer>(&signer.variant())) {
      return std::string(explicit_key->signing_key.view());
    }
    if (const auto* adhoc = std::get_if<client::Ring2AdhocSigner>(&signer.variant())) {
      auto key = client::auth::derive_ring2_adhoc_signing_key(adhoc->credential_input.view());
      if (!key) return fail("{}", key.error().message());
      return std::string(key->view());
    }
    // Any other ring2 form is refused, its text cut at the first bar.
    return fail("invalid ring2 signer format: {}", up_to_bar(text));
  }
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    const std::string_view key = text.substr(hash + 1);
    // "work#&.abc" gives "&.abc"; the label is dropped, and a bad key part is never echoed.
    if (key.starts_with("&.")) return std::string(key);
    return fail("invalid key after '#': expected &.<b64a>.H3, got: <redacted>");
  }
  if (text.starts_with("ring1:")) {
    return fail("ring1 adhoc signers are not accepted here. Use an explicit signing key: {}",
                up_to_bar(text));
  }
  return fail("invalid signing key format: expected &.<b64a>.H3, got: <redacted>");
}

int run(std::span<const std::string> args, ByteWriter& out, ByteWriter& err) {
  // With no arguments, usage goes to err with status 1; -h or --help, only as the first argument,
  // gives usage with status 0.
  if (args.empty()) {
    (void)err.write(kUsage);
    return 1;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    (void)err.write(kUsage);
    return 0;
  }
  // Starts as the unknown-subcommand failure and is replaced only when args[0] names a command.
  Result<std::string> result = fail("unknown subcommand: {}", args[0]);
  if (args[0] == "create") {
    result = create_command(args.subspan(1));
  } else if (args[0] == "verify") {
    result = verify_command(args.subspan(1));
  }
  if (!result) {
    (void)err.write(format_error_report(result.error()) + "\n");
    return 1;
  }
  (void)out.write(*result + "\n");
  return 0;
}

}  // namespace vusk::sidecar
