// The commands that put packets into a repository (store, add) or build
// one offline (pktmake), and pktcheck.

#include <sys/stat.h>

#include <fmt/format.h>

#include "vusk/cli/add_coordinate.hpp"
#include "vusk/cli/add_fit.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/packet_input.hpp"
#include "vusk/cli/pktcheck.hpp"
#include "vusk/cli/pktmake.hpp"
#include "vusk/cli/reply_text.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kStoreWord = wire::command::kStore;
constexpr std::string_view kAddWord = wire::command::kAdd;

// Writes and then flushes; a failed write skips the flush, and either failure becomes an I/O CLI
// error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Reads at most limit bytes; an input that goes past the limit is refused rather than cut short.
CliResult<std::string> read_stdin(ByteReader& in, std::size_t limit) {
  auto read = read_up_to(in, limit);
  if (!read) return cli_fail(CliError::from(read.error(), CliErrorKind::Io));
  if (read->over_limit) return plain_fail(fmt::format("input exceeds {} bytes", limit));
  return std::move(read->bytes);
}

// Each reply line without its LF or CR LF, followed by LF and `note(line)`.
template <class Note>
CliResult<void> print_reply_lines(ByteWriter& out, std::string_view reply, Note note) {
  std::string text;
  for_each_line(reply, [&](std::string_view line) {
    text += line;
    text += note(line);
    text += '\n';
  });
  return write_all(out, text);
}

// The empty note leaves each line unchanged.
std::string_view no_note(std::string_view) { return {}; }

// Picks the note from the line's first two characters; lines with any other prefix get no note.
std::string_view type_note(std::string_view line) {
  if (line.starts_with("B.")) return "  (blob)";
  if (line.starts_with("P.")) return "  (plex)";
  if (line.starts_with("S.")) return "  (seal)";
  return {};
}

// --- store -----------------------------------------------------------------

OptionSet store_options() {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

constexpr std::string_view kStoreHelp =
    "Store a packet from stdin\n\nUsage: vusk store [OPTIONS] [target] < packet.vusk\n\n"
    "Options:\n  --signer <s>     Override signer\n";

// --- add -------------------------------------------------------------------

OptionSet add_options() {
  OptionSet set;
  set.optopt("", "seal-by", "Seal signer selector: oldest|latest|<vkey>|\"<vkey> <skey>\"",
             "VALUE");
  // -k has a short name only, so it is looked up as "k".
  set.optopt("k", "", "Alias for --seal-by \"<vkey> <skey>\" (sealed locally)", "KEY");
  set.optflag("", "blob", "Create blob only");
  set.optmulti("H", "header", "Add custom header", "HEADER");
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

constexpr std::string_view kAddHelp =
    "Create and store a packet\n\n"
    "Usage: vusk add [OPTIONS] <target> < data\n"
    "       vusk --via route add <target> < data\n"
    "       vusk add --blob < data\n\n"
    "Options:\n"
    "  --seal-by <value>  Set Seal-By: oldest|latest|<vkey>|\"<vkey> <skey>\"\n"
    "  -k <key>           Alias for --seal-by \"<vkey> <skey>\" (sealed locally)\n"
    "  --blob             Create blob only (no coordinates)\n"
    "  -H <header>        Add custom header (can be repeated)\n"
    "  --signer <s>       Override signer\n";

constexpr std::string_view kSealRemoved =
    "--seal was removed. Request signing (VUSK_SIGNER, including ring1:<name>|<password>) "
    "authenticates the \xF0\x9F\x96\xA7" "ADD request; content signing uses Seal-By. Use: vusk add "
    "--seal-by oldest <target> < data  or  vusk add -k '<signing-key>' <target> < data";

// How the content of an add is sealed.
struct SealChoice {
  std::optional<std::string> selector;     // a Seal-By line for the repository
  std::optional<std::string> signing_key;  // seal here, store the Seal
};

// Neither option leaves both fields empty. -k, or a --seal-by pair whose second part starts with
// "&.", sets signing_key. Any other --seal-by value becomes the selector text.
CliResult<SealChoice> resolve_seal_by(const Matches& m) {
  const auto seal_by = m.opt_str("seal-by");
  const auto key = m.opt_str("k");
  if (seal_by && key) return plain_fail("cannot combine --seal-by and -k");
  SealChoice choice;
  if (key) {
    VUSK_TRY(refuse_key_name("-k", *key));
    VUSK_ASSIGN_OR_RETURN(choice.signing_key, local_signing_key(*key));
    return choice;
  }
  if (!seal_by) return choice;
  const std::string_view value = trim_white_space(*seal_by);
  if (value.empty()) return plain_fail("--seal-by value cannot be empty");
  // A whole signing key given to --seal-by is refused, with a pointer to -k.
  if (value.starts_with("&.") && value.ends_with(".H3")) {
    return plain_fail(
        "--seal-by expects repo signer selection (oldest|latest|<vkey>|\"<vkey> <skey>\"). "
        "Request signing (VUSK_SIGNER) and content signing are separate. Use: vusk add -k "
        "'<signing-key>' <target> < data");
  }
  // "<vkey> <skey>": the signing key is used here, never sent.
  const auto blank = value.find(' ');
  // A blank-separated value whose second part doesn't start with "&." goes to the repository
  // unchanged as a selector.
  if (blank != std::string_view::npos) {
    const std::string_view vkey = value.substr(0, blank);
    const std::string_view skey = trim_white_space(value.substr(blank + 1));
    if (skey.starts_with("&.")) {
      VUSK_ASSIGN_OR_RETURN(choice.signing_key, local_signing_key(skey));
      auto decoded = vsb3::t_b64a_h3_decode(skey);
      auto derived = packet::get_verification_key(decoded->bytes);
      // The key derived from skey must equal the given vkey text exactly, or the add stops before
      // any connection.
      if (!derived || *derived != vkey) {
        return plain_fail(fmt::format("Signing key did not match provided {}", vkey));
      }
      return choice;
    }
  }
  choice.selector = std::string(value);
  return choice;
}

// The Seal an add with a signing key stores: the Plex of the target, the
// -H headers and the data at TAI now, sealed here.
CliResult<std::string> seal_locally(const AddCoordinate& at, const std::vector<std::string>& raw,
                                    std::string_view key, std::string_view data) {
  std::vector<std::pair<std::string, std::string>> owned;
  for (const auto& text : raw) {
    std::string_view line = text;
    // One trailing LF is removed before parsing, so "X: 1\n" and "X: 1" give the same header.
    if (line.ends_with('\n')) line.remove_suffix(1);
    VUSK_ASSIGN_OR_RETURN(auto header, lift(pktmake::parse_header(line)));
    owned.push_back(std::move(header));
  }
  std::vector<packet::HeaderPair> headers;
  for (const auto& [name, value] : owned) headers.push_back({name, value});
  // The TAI is taken from the clock at sealing time; the caller cannot set it.
  const packet::Tai tai = packet::Tai::now();
  auto sealed = packet::create_seal(key, at.group, at.app, at.location, tai.text(), headers, data);
  if (!sealed) return cli_fail(CliError::from(sealed.error()).add_context("failed to seal packet"));
  return std::move(sealed).value();
}

// --- pktmake ---------------------------------------------------------------

OptionSet pktmake_options() {
  OptionSet set;
  set.optopt("f", "file", "Read data from file", "FILE");
  set.optopt("g", "group", "Set Group", "GROUP");
  set.optopt("a", "app", "Set App", "APP");
  set.optopt("l", "location", "Set Location", "LOCATION");
  set.optopt("t", "tai", "Set TAI timestamp", "TAI");
  set.optopt("k", "key", "Signing key", "KEY");
  set.optmulti("H", "header", "Add custom header", "HEADER");
  set.optflag("S", "stream", "Output in trailer-hash format");
  set.optopt("", "max-size", "Max data size for streaming", "SIZE");
  set.optflag("h", "help", "Show help");
  return set;
}

// Order of choice: option, then coordinate part, then environment variable, then fallback.
// Example: no -g and a coordinate group "g1" give "g1", even when VUSK_GROUP is set.
std::string pick(const std::optional<std::string>& option, const std::optional<std::string>& part,
                 const EnvLookup& env, std::string_view variable, std::string_view fallback) {
  if (option) return *option;
  if (part) return *part;
  if (auto value = env(variable)) return *value;
  return std::string(fallback);
}

}  // namespace

// Reads one packet from stdin and checks it locally before any connection. It then sends it with
// STORE to the given target, or to the home repository scoped by the packet's Group header.
CliResult<void> cmd_store(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(store_options(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kStoreHelp);
  VUSK_ASSIGN_OR_RETURN(std::string input, read_stdin(ctx.io.in, kMaxPacketInput));
  auto checked = packet::read_packet_view(input);
  if (!checked) return cli_fail(CliError::from(checked.error()).add_context("invalid packet"));
  std::optional<std::string> group;
  if (auto value = checked->header("Group")) group = std::string(*value);
  const auto signer = m.opt_str("signer");
  std::optional<CmdContext> context;
  if (!m.free().empty()) {
    VUSK_ASSIGN_OR_RETURN(auto made,
                          CmdContext::for_hosturc_with_debug(ctx, m.free().front(), signer, options));
    // Only the first member of the returned pair is used.
    context.emplace(std::move(made.first));
  } else {
    VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_repo_with_debug(ctx, signer, options, group));
    context.emplace(std::move(made));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string reply, context->send(kStoreWord, input));
  if (!is_valid_utf8(reply)) {
    return cli_fail(CliError::plain(utf8_error(reply)).add_context("invalid UTF-8 in response"));
  }
  return print_reply_lines(ctx.io.out, reply, no_note);
}

CliResult<void> cmd_add(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx) {
  // --seal is searched for in the raw arguments before option parsing, so the removed flag gets
  // its explanation rather than a parse error.
  for (const auto& arg : args) {
    if (arg == "--seal") return plain_fail(std::string(kSealRemoved));
  }
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(add_options(), args));
  if (m.opt_present("help")) return write_all(ctx.io.out, kAddHelp);
  VUSK_ASSIGN_OR_RETURN(const SealChoice seal, resolve_seal_by(m));
  const bool blob = m.opt_present("blob");
  if (!blob && m.free().empty()) return plain_fail("missing target argument (or use --blob)");
  // No form of add carries more than one packet's data: a Blob, a Seal
  // made here, or an ADD whose header lines share the request's limit.
  auto read = read_up_to(ctx.io.in, packet::kMaxData);
  if (!read) return cli_fail(CliError::from(read.error(), CliErrorKind::Io));
  if (read->over_limit) return cli_fail(add_too_large());
  const std::string data = std::move(read->bytes);
  const auto signer = m.opt_str("signer");

  // A blob has no coordinates: the target argument is not used, and the blob is sent with STORE
  // through the home-repository context.
  if (blob) {
    auto built = packet::create_blob(data);
    if (!built) return cli_fail(CliError::from(built.error()).add_context("failed to create blob"));
    VUSK_ASSIGN_OR_RETURN(CmdContext context, CmdContext::for_repo_with_debug(ctx, signer, options));
    VUSK_ASSIGN_OR_RETURN(const std::string reply, context.send(kStoreWord, *built));
    if (!is_valid_utf8(reply)) {
      return cli_fail(CliError::plain(utf8_error(reply)).add_context("invalid UTF-8 in response"));
    }
    return print_reply_lines(ctx.io.out, reply, no_note);
  }

  VUSK_ASSIGN_OR_RETURN(const AddCoordinate at, parse_add_coordinate_for_headers(m.free().front()));
  const std::vector<std::string> raw_headers = m.opt_strs("header");
  // Build locally first: a key or header fault fails before connecting.
  std::optional<std::string> sealed;
  std::string header_text;
  if (seal.signing_key) {
    VUSK_ASSIGN_OR_RETURN(sealed, seal_locally(at, raw_headers, *seal.signing_key, data));
  } else {
    // The first three headers come from the parsed coordinate, e.g. group "g", app "a", location
    // "l" give "Group: g\nApp: a\nLocation: l\n".
    header_text = fmt::format("Group: {}\nApp: {}\nLocation: {}\n", at.group, at.app, at.location);
    for (const auto& h : raw_headers) {
      header_text += h;
      if (!h.ends_with('\n')) header_text += '\n';
    }
    if (seal.selector) header_text += fmt::format("Seal-By: {}\n", *seal.selector);
    // add_fits checks the header text together with the data size, so headers can push an input
    // that was under the data limit over it.
    if (!add_fits(header_text, data.size())) return cli_fail(add_too_large());
  }
  std::optional<CmdContext> context;
  // With --via, the context is derived from the target argument; otherwise the home repository is
  // used.
  if (options.via) {
    VUSK_ASSIGN_OR_RETURN(auto made,
                          CmdContext::for_hosturc_with_debug(ctx, m.free().front(), signer, options));
    context.emplace(std::move(made.first));
  } else {
    VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_repo_with_debug(ctx, signer, options));
    context.emplace(std::move(made));
  }

  std::string reply;
  // A locally sealed packet is sent with STORE; otherwise the headers and data go as an ADD for
  // the repository to build.
  if (sealed) {
    VUSK_ASSIGN_OR_RETURN(reply, context->send(kStoreWord, *sealed));
  } else {
    VUSK_ASSIGN_OR_RETURN(reply, context->send(kAddWord, client::build_add_args(header_text, data)));
  }
  if (!is_valid_utf8(reply)) return plain_fail(utf8_error(reply));
  return print_reply_lines(ctx.io.out, reply, type_note);
}

CliResult<void> cmd_pktmake(std::span<const std::string> args, const GlobalOptions&,
                            RunContext& ctx) {
  auto help = [&] { return lift(pktmake::print_help(ctx.io.out), CliErrorKind::Io); };
  // No arguments, or a leading help switch, prints pktmake's help.
  if (args.empty() || args.front() == "-h" || args.front() == "--help") return help();
  const std::string& first = args.front();
  // A single argument naming any path that stat succeeds on is handed to passthrough and its bytes
  // are written out.
  if (args.size() == 1 && !first.starts_with('-')) {
    struct stat st;
    if (::stat(first.c_str(), &st) == 0) {
      VUSK_ASSIGN_OR_RETURN(const std::string bytes, lift(pktmake::passthrough(first)));
      return write_all(ctx.io.out, bytes);
    }
  }
  pktmake::PktmakeOptions o;
  std::span<const std::string> rest = args;
  // A leading option with no mode word means plex mode, and all the arguments are then parsed as
  // options.
  if (first == "blob" || first == "plex" || first == "seal") {
    o.mode = first == "blob" ? pktmake::Mode::Blob
             : first == "seal" ? pktmake::Mode::Seal
                               : pktmake::Mode::Plex;
    rest = args.subspan(1);
  } else if (first.starts_with('-')) {
    o.mode = pktmake::Mode::Plex;
  } else {
    return plain_fail(fmt::format("unknown mode: {}", first));
  }
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(pktmake_options(), rest));
  if (m.opt_present("help")) return help();

  std::optional<std::string> group, app, location;
  if (!m.free().empty() && m.free().front().size() >= 2 && m.free().front().starts_with("//")) {
    auto urc = packet::URC::parse(m.free().front());
    if (!urc) {
      return cli_fail(CliError::input(fmt::format("invalid coordinate: {}", urc.error().full())));
    }
    packet::UrcParts parts = urc->parts();
    if (!parts.group.empty()) group = std::move(parts.group);
    if (!parts.app.empty()) app = std::move(parts.app);
    location = std::move(parts.location);
  }
  // Defaults when nothing else is given: group "u", app "index", location "root".
  o.group = pick(m.opt_str("group"), group, ctx.env, "VUSK_GROUP", "u");
  o.app = pick(m.opt_str("app"), app, ctx.env, "VUSK_APP", "index");
  o.location = pick(m.opt_str("location"), location, ctx.env, "VUSK_LOCATION", "root");
  o.tai = m.opt_str("tai");
  o.key = m.opt_str("key");
  if (o.key) VUSK_TRY(refuse_key_name("--key", *o.key));
  o.stream = m.opt_present("stream");
  if (auto size = m.opt_str("max-size")) {
    VUSK_ASSIGN_OR_RETURN(o.max_size, lift(pktmake::parse_size(*size)));
  }
  for (const auto& text : m.opt_strs("header")) {
    VUSK_ASSIGN_OR_RETURN(auto header, lift(pktmake::parse_header(text)));
    o.headers.push_back(std::move(header));
  }
  VUSK_ASSIGN_OR_RETURN(auto input, lift(pktmake::get_input(m.opt_str("file"), ctx.io.in)));
  // Streaming output is written directly and skips o.validate() and the whole-input read.
  if (o.stream) return lift(pktmake::create_packet_streaming(o, *input, ctx.io.out));
  // Options are validated before any data is read.
  VUSK_TRY(lift(o.validate()));
  VUSK_ASSIGN_OR_RETURN(const std::string data,
                        lift(pktmake::read_whole_input(*input), CliErrorKind::Io));
  VUSK_ASSIGN_OR_RETURN(const std::string packet, lift(pktmake::create_packet(o, data)));
  return write_all(ctx.io.out, packet);
}

CliResult<void> cmd_pktcheck(std::span<const std::string> args, const GlobalOptions&,
                             RunContext& ctx) {
  // Hands the arguments, the I/O set and the version text to pktcheck::run and lifts its result.
  return lift(pktcheck::run(args, ctx.io, ctx.version_text));
}

}  // namespace vusk::cli
