/*
 * Turns the arguments after the program name into a Command: a help text, the get arguments or the
 * serve arguments. It also checks the chunk sizes and signing keys both modes use.
 * parse_command_line picks the mode from the first argument. Each mode's parser walks the rest
 * once, offering every argument first to the shared fetch-option reader, and applies its rules
 * that span several options only after the walk.
 */
#include "vusk/tolvd/command_line.hpp"

#include <algorithm>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

constexpr std::string_view kGeneralUsage =
    "Usage:\n"
    "  tolvd get [OPTIONS] <target>\n"
    "  tolvd serve [OPTIONS]\n"
    "\n"
    "Modes:\n"
    "  get    Fetch HTTP content and output VUSK packet bytes\n"
    "  serve  Run TCP daemon for \xF0\x9F\x96\xA7GET/\xF0\x9F\x96\xA7" "EXCHANGE requests\n"
    "\n"
    "Run 'tolvd <mode> --help' for mode-specific options.";

// Option lines both usage texts share, spliced in at compile time; the packet limit's text
// supplies the default chunk figures, and both macros are undefined once the texts are built.
#define VUSK_TOLVD_KEY_LINE "  --key <key>                Signing key (&.<32-byte>.H3)\n"
#define VUSK_TOLVD_FETCH_LINES                                                  \
  "  --user-agent <ua>          HTTP User-Agent\n"                              \
  "  --timeout <seconds>        HTTP timeout\n"                                 \
  "  --chunk-threshold <bytes>  Chunking threshold (default: " VUSK_PACKET_MAX_DATA_TEXT ")\n" \
  "  --chunk-size <bytes>       Chunk size (default: " VUSK_PACKET_MAX_DATA_TEXT ")\n"       \
  "  --no-chunk                 Disable chunk manifests"

constexpr std::string_view kGetUsage =
    "Usage: tolvd get [OPTIONS] <target>\n"
    "\n"
    "Options:\n" VUSK_TOLVD_KEY_LINE
    "  --insecure                 Use http:// for bare targets\n"
    "  --repo <host:port>         Store packet(s) to repo\n"
    "  --follow                   Follow redirects\n"
    "  -o, --output <file>        Write packet bytes to file\n"
    "  --no-seal                  Build Plex instead of Seal\n" VUSK_TOLVD_FETCH_LINES;

constexpr std::string_view kServeUsage =
    "Usage: tolvd serve [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --bind [host:]port         Listen address (default: 127.0.0.1:4777)\n" VUSK_TOLVD_KEY_LINE
    "  --name <name>              Repo name in HELLO (default: tolv-bridged)\n"
    "  --follow                   Follow redirects\n" VUSK_TOLVD_FETCH_LINES;

#undef VUSK_TOLVD_KEY_LINE
#undef VUSK_TOLVD_FETCH_LINES

// The error quotes both the option name and the raw value as given.
Result<std::uint64_t> parse_number(std::string_view option, std::string_view value) {
  const auto n = parse_decimal<std::uint64_t>(value);
  if (!n) return fail("invalid {} value: {}", option, value);
  return *n;
}

// Reads the options both modes share; false when `arg` is none of them.
// `next` gives the value argument or fails with "{} requires a value".
template <class Next>
Result<bool> take_fetch_option(std::string_view arg, FetchOptions& f, Next&& next) {
  if (arg == "--follow") {
    f.follow = true;
  } else if (arg == "--no-chunk") {
    f.no_chunk = true;
  } else if (arg == "--user-agent") {
    VUSK_ASSIGN_OR_RETURN(f.user_agent, next("--user-agent"));
  } else if (arg == "--timeout") {
    VUSK_ASSIGN_OR_RETURN(const std::string v, next("--timeout"));
    VUSK_ASSIGN_OR_RETURN(f.timeout_seconds, parse_number("--timeout", v));
  } else if (arg == "--chunk-threshold") {
    VUSK_ASSIGN_OR_RETURN(const std::string v, next("--chunk-threshold"));
    VUSK_ASSIGN_OR_RETURN(f.chunk_threshold, parse_number("--chunk-threshold", v));
  } else if (arg == "--chunk-size") {
    VUSK_ASSIGN_OR_RETURN(const std::string v, next("--chunk-size"));
    VUSK_ASSIGN_OR_RETURN(f.chunk_size, parse_number("--chunk-size", v));
  } else {
    return false;
  }
  return true;
}

Result<Command> parse_get(const std::vector<std::string>& args) {
  GetArgs out;
  std::vector<std::string> targets;
  std::size_t i = 1;
  // Index 0 is the mode word. next steps i onto the value so the loop's own increment passes over
  // it; when the option is the last argument it fails instead, so "get --repo" gives "--repo
  // requires a value".
  const auto next = [&](std::string_view name) -> Result<std::string> {
    if (i + 1 >= args.size()) return fail("{} requires a value", name);
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Shared options are tried first, so their names never reach the mode's own checks; a repeated
    // option keeps its last value.
    VUSK_ASSIGN_OR_RETURN(const bool shared, take_fetch_option(arg, out.fetch, next));
    if (shared) continue;
    if (arg == "--key") {
      VUSK_ASSIGN_OR_RETURN(out.key, next("--key"));
    } else if (arg == "--repo") {
      VUSK_ASSIGN_OR_RETURN(out.repo, next("--repo"));
    } else if (arg == "-o" || arg == "--output") {
      VUSK_ASSIGN_OR_RETURN(out.output, next("--output"));
    } else if (arg == "--insecure") {
      out.insecure = true;
    } else if (arg == "--no-seal") {
      out.no_seal = true;
    } else if (!arg.empty() && arg.front() == '-') {
      return fail("unknown option: {}", arg);
    } else {
      targets.push_back(arg);
    }
  }
  // After the walk, in this order: chunk sizes, exactly one target, then a key unless --no-seal.
  // With several faults the earliest check's message is reported, and a key given together with
  // --no-seal is accepted.
  VUSK_TRY(validate_chunk_args(out.fetch.chunk_threshold, out.fetch.chunk_size));
  if (targets.size() != 1) return fail("get mode requires exactly one target");
  out.target = targets.front();
  if (!out.no_seal && !out.key) return fail("get mode requires --key unless --no-seal");
  return Command(std::move(out));
}

Result<Command> parse_serve(const std::vector<std::string>& args) {
  ServeArgs out;
  // Held apart to tell a missing key from a given one. Serve takes no positional arguments: every
  // unrecognized argument is an unknown option.
  std::optional<std::string> key;
  std::size_t i = 1;
  const auto next = [&](std::string_view name) -> Result<std::string> {
    if (i + 1 >= args.size()) return fail("{} requires a value", name);
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    VUSK_ASSIGN_OR_RETURN(const bool shared, take_fetch_option(arg, out.fetch, next));
    if (shared) continue;
    if (arg == "--key") {
      VUSK_ASSIGN_OR_RETURN(key, next("--key"));
    } else if (arg == "--bind") {
      VUSK_ASSIGN_OR_RETURN(out.bind, next("--bind"));
    } else if (arg == "--name") {
      VUSK_ASSIGN_OR_RETURN(out.name, next("--name"));
    } else {
      return fail("unknown option: {}", arg);
    }
  }
  VUSK_TRY(validate_chunk_args(out.fetch.chunk_threshold, out.fetch.chunk_size));
  if (!key) return fail("serve mode requires --key");
  out.key = std::move(*key);
  return Command(std::move(out));
}

}  // namespace

std::string_view general_usage() { return kGeneralUsage; }
std::string_view get_usage() { return kGetUsage; }
std::string_view serve_usage() { return kServeUsage; }

Result<Command> parse_command_line(const std::vector<std::string>& args) {
  // Help before the mode counts only as the first argument. After a known mode, "-h" or "--help"
  // anywhere selects that mode's help before any parsing, so "get --key --help" prints the get
  // usage rather than failing. An unknown mode fails even with a help flag.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    return Command(HelpText{std::string(kGeneralUsage)});
  }
  const std::string& mode = args[0];
  if (mode != "get" && mode != "serve") return fail("unknown mode: {}", mode);
  const bool help = std::any_of(args.begin() + 1, args.end(),
                                [](const std::string& a) { return a == "-h" || a == "--help"; });
  if (mode == "get") return help ? Command(HelpText{std::string(kGetUsage)}) : parse_get(args);
  return help ? Command(HelpText{std::string(kServeUsage)}) : parse_serve(args);
}

// Both must be positive; only the chunk size has an upper bound, so a threshold above the largest
// chunk is accepted.
Result<void> validate_chunk_args(std::uint64_t threshold, std::uint64_t chunk_size) {
  if (threshold == 0) return fail("--chunk-threshold must be > 0");
  if (chunk_size == 0) return fail("--chunk-size must be > 0");
  if (chunk_size > kMaxChunkSize) return fail("--chunk-size must be <= {}", kMaxChunkSize);
  return {};
}

namespace {

// Decodes a signing key text; the key itself never reaches a message.
Result<vsb3::TypedText> decode_signing_key(std::string_view key) {
  auto decoded = vsb3::t_b64a_h3_decode(key);
  if (!decoded) return fail("invalid --key: {}", decoded.error().to_string());
  if (decoded->type != '&') return fail("--key must be &.<32-byte>.H3");
  return *decoded;
}

}  // namespace

// Decodes only to check the key, then drops the decoded bytes.
Result<void> validate_signing_key(std::string_view key) {
  VUSK_TRY(decode_signing_key(key));
  return {};
}

Result<std::string> verification_key_from_signing_key(std::string_view key) {
  VUSK_ASSIGN_OR_RETURN(vsb3::TypedText decoded, decode_signing_key(key));
  const auto vkey = vsb3::get_verification_key(decoded.bytes);
  // The decoded key bytes are zeroed right after derivation, before the result is checked, so the
  // failing path clears them too.
  decoded.bytes.fill(0);
  if (!vkey) return fail("derive vkey: {}", vkey.error().to_string());
  // The derived key is written as typed text of type 'V', where the signing key uses '&'.
  return vsb3::t_b64a_h3_encode('V', *vkey);
}

}  // namespace vusk::tolvd
