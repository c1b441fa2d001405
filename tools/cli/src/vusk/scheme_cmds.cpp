// vusk name and vusk attest.

#include "vusk/cli/reply_text.hpp"
#include "vusk/cli/scheme_cmds.hpp"

#include <cctype>

#include <fmt/format.h>

#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/client/attest.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/name_node.hpp"
#include "vusk/client/names.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

using client::Condition;
using client::kAddWord;
using client::kGetWord;
using client::kListWord;
using client::kStoreWord;

// Depth bound handed to every EvalContext built here, whether for name resolve, attest check or
// attest eval.
constexpr unsigned kMaxConditionDepth = 16;

// The trust operations' own failures are general errors; their client
// class is not kept.
CliError trust_error(const client::VuskError& error) {
  // Packet-kind failures keep only their message; any other kind is rendered with to_string.
  // Either way the result is a plain CLI error.
  return CliError::plain(error.is(client::VuskError::Kind::Packet) ? error.message()
                                                                  : error.to_string());
}
// Converts a client result into a CLI result, mapping any failure through trust_error; the
// constexpr branch lets the same wrapper serve void results, which have no value to move out.
template <class T>
CliResult<T> trust(client::ClientResult<T> result) {
  if (!result) return Unexpected(trust_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// Trust sources read environment variables only through ctx.env, so every lookup goes through the
// run context.
client::TrustSources sources_of(RunContext& ctx) {
  return client::TrustSources::from_env([&ctx](std::string_view name) { return ctx.env(name); });
}

// Each call stamps the context with the current TAI time text, so an evaluation judges against the
// moment it was built; check_conditions decides whether conditions are recursed into.
client::EvalContext eval_context(bool check_conditions) {
  return client::EvalContext{std::string(packet::Tai::now().text()), kMaxConditionDepth,
                             check_conditions};
}

// The flush runs only after a successful write; a failure in either step becomes an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Standard input longer than packet::kMaxData is refused whole rather than truncated, and the
// message names the limit.
CliResult<std::string> read_data(RunContext& ctx) {
  auto read = read_up_to(ctx.io.in, packet::kMaxData);
  if (!read) return cli_fail(CliError::from(read.error(), CliErrorKind::Io));
  if (read->over_limit) return plain_fail(fmt::format("input exceeds {} bytes", packet::kMaxData));
  return std::move(read->bytes);
}

// Each line without its LF or CR LF, followed by LF.
CliResult<void> print_lines(ByteWriter& out, std::string_view reply) {
  // The reply is checked before any reformatting, so nothing is written when it is not valid
  // UTF-8.
  if (!is_valid_utf8(reply)) {
    return cli_fail(CliError::plain(utf8_error(reply)).add_context("invalid UTF-8 in response"));
  }
  return write_all(out, reply_lines(reply));
}

// The long option of a kind: its header name in lower case.
std::string condition_option(Condition::Kind kind) {
  // Lower-cases byte by byte through unsigned char, so bytes above 127 stay defined for tolower;
  // for example "Ab-C" becomes "ab-c".
  std::string name(client::condition_header_name(kind));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Registers one repeatable option per condition kind. This kind list must match the one in
// parse_scheme_conditions, which reads the values back under the same option names.
void add_condition_options(OptionSet& set) {
  for (Condition::Kind kind : {Condition::Kind::RouteAuthorityKey, Condition::Kind::NameKey,
                               Condition::Kind::CurrentKey, Condition::Kind::State}) {
    const std::string_view header = client::condition_header_name(kind);
    set.optmulti("", condition_option(kind), fmt::format("{} header value", header), "VALUE");
  }
}

// A --seal-by that holds a signing key: the record is sealed here.
struct LocalSeal {
  // Derived from the signing key; a verification key the user gave must match it.
  std::string verification_key;
  // The signing key text after trimming, beginning with "&.".
  std::string signing_key;
};

// Nothing for a selector the repository resolves (oldest, latest, a key).
// The key text never appears in a message.
CliResult<std::optional<LocalSeal>> local_seal(std::string_view seal_by) {
  // Accepts "&.<skey>" alone or "<vkey> <skey>" with skey starting "&.". A single token not
  // starting "&." (such as "oldest"), or a second token without "&.", is a repository selector and
  // yields an empty optional.
  const std::string_view value = trim_white_space(seal_by);
  // vkey stays empty in the bare "&." form, which turns off the match check below.
  std::string_view vkey, skey = value;
  if (!value.starts_with("&.")) {
    const auto blank = value.find(' ');
    if (blank == std::string_view::npos) return std::optional<LocalSeal>();
    vkey = value.substr(0, blank);
    skey = trim_white_space(value.substr(blank + 1));
    if (!skey.starts_with("&.")) return std::optional<LocalSeal>();
  }
  // A decode failure and a decoded type other than '&' give the same message, which never echoes
  // the key.
  auto decoded = vsb3::t_b64a_h3_decode(skey);
  if (!decoded || decoded->type != '&') return plain_fail("--seal-by holds an invalid signing key");
  auto derived = packet::get_verification_key(decoded->bytes);
  if (!derived) return plain_fail("--seal-by holds an invalid signing key");
  // A given verification key must equal the derived one; the message repeats only the verification
  // key.
  if (!vkey.empty() && *derived != vkey) {
    return plain_fail(fmt::format("Signing key did not match provided {}", vkey));
  }
  return std::optional<LocalSeal>(LocalSeal{*derived, std::string(skey)});
}

// The Seal of a record whose header text a builder made: Group, App and
// Location place it, Seal-By comes from the key, the rest stays in order.
CliResult<std::string> seal_record(std::string_view header_text, const LocalSeal& seal,
                                   std::string_view data) {
  // These views point into header_text, which must outlive the create_seal call below.
  std::string_view group, app, location;
  std::vector<packet::HeaderPair> extra;
  packet::Headers headers(header_text);
  while (auto pair = headers.next()) {
    if (pair->name == "Group") {
      group = pair->value;
    } else if (pair->name == "App") {
      app = pair->value;
    } else if (pair->name == "Location") {
      location = pair->value;
    } else if (pair->name != "Seal-By") {
      extra.push_back(*pair);
    }
  }
  // Each call reads the clock anew, so a trial seal and the Seal actually sent carry different
  // times.
  const packet::Tai tai = packet::Tai::now();
  auto sealed =
      packet::create_seal(seal.signing_key, group, app, location, tai.text(), extra, data);
  if (!sealed) return cli_fail(CliError::from(sealed.error()).add_context("failed to seal packet"));
  return std::move(sealed).value();
}

// The reader a record must pass: given the bytes of a Seal, success or
// the reader's refusal.
using RecordReader = client::ClientResult<void> (*)(std::string_view);

// Runs a parser only for its verdict: the parsed record is discarded and only an error is passed
// on.
template <class Parse>
client::ClientResult<void> passes(Parse parse, std::string_view sealed) {
  auto record = parse(sealed);
  if (!record) return Unexpected(record.error());
  return {};
}

// Context added to every refusal from check_as_reader, whether the trial seal could not be made or
// the reader rejected it.
constexpr std::string_view kRefused = "refused before sending: readers would reject it";

// Refuses, before anything is sent, a record its reader would refuse. A
// record the repository seals is tried as a Seal made here with a
// throwaway key: the reader looks at the headers, not at who sealed.
CliResult<void> check_as_reader(RecordReader reader, std::string_view header_text,
                                const std::optional<std::string>& sealed, std::string_view data) {
  std::string trial;
  if (sealed) {
    trial = *sealed;
  } else {
    // No key is held locally, so a fresh pair is generated for this trial alone; the trial Seal is
    // never sent.
    const packet::KeyTexts throwaway = packet::generate_signing_verifying_pair();
    auto made = seal_record(
        header_text, LocalSeal{throwaway.verification_key, throwaway.signing_key}, data);
    if (!made) return cli_fail(std::move(made.error()).add_context(std::string(kRefused)));
    trial = std::move(made).value();
  }
  auto read = reader(trial);
  // Reader failures go through trust_error, so a Packet-kind refusal shows only its message.
  if (!read) return cli_fail(trust_error(read.error()).add_context(std::string(kRefused)));
  return {};
}

// Publishes a record at the home repository: ADD with the Seal-By value,
// or, holding a signing key, STORE of the Seal made here.
template <class Build>
CliResult<void> publish(RunContext& ctx, const GlobalOptions& options, const Matches& m,
                        const std::string& seal_by, std::string_view data, RecordReader reader,
                        Build build) {
  // The order matters: the seal value must be known before the builder runs, the local seal needs
  // the built headers, and the reader check runs before the repository context is created, so a
  // refused record is never sent.
  VUSK_ASSIGN_OR_RETURN(const std::optional<LocalSeal> seal, local_seal(seal_by));
  VUSK_ASSIGN_OR_RETURN(const std::string header_text,
                        trust(build(seal ? seal->verification_key : seal_by)));
  std::optional<std::string> sealed;
  if (seal) {
    VUSK_ASSIGN_OR_RETURN(sealed, seal_record(header_text, *seal, data));
  }
  VUSK_TRY(check_as_reader(reader, header_text, sealed, data));
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("signer"), options));
  std::string reply;
  if (sealed) {
    // STORE sends the complete Seal made here; ADD sends header text and data for the repository
    // to seal.
    VUSK_ASSIGN_OR_RETURN(reply, context.send(kStoreWord, *sealed));
  } else {
    VUSK_ASSIGN_OR_RETURN(reply, context.send(kAddWord, client::build_add_args(header_text, data)));
  }
  return print_lines(ctx.io.out, reply);
}

// --- name ------------------------------------------------------------------

constexpr std::string_view kNameHelp =
    "Authority-local naming operations\n\nUsage: vusk name <subcommand>\n\nSubcommands:\n"
    "  resolve <name>            Resolve one exact name node\n"
    "  put <name>                Publish one exact name node\n"
    "  list <name-prefix>        List child names under a prefix\n";
constexpr std::string_view kResolveHelp =
    "Resolve one exact name node\n\nUsage: vusk name resolve <name>\n";
constexpr std::string_view kNamePutHelp =
    "Publish one exact name node\n\nUsage: vusk name put [OPTIONS] <name> < data\n";
constexpr std::string_view kNameListHelp =
    "List child names under a prefix\n\nUsage: vusk name list <name-prefix>\n";

// For subcommands whose only option is help.
OptionSet help_only() {
  OptionSet set;
  set.optflag("h", "help", "Show help");
  return set;
}

OptionSet name_put_options() {
  OptionSet set;
  set.optopt("", "name-key", "Stable name key", "VKEY");
  set.optmulti("", "current-key", "Current operational key", "VKEY");
  set.optopt("", "type", "Node type", "TYPE");
  add_condition_options(set);
  set.optopt("", "state", "Node state", "STATE");
  set.optopt("", "seal-by", "Seal-By value", "VALUE");
  set.optopt("", "signer", "Override request signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

CliResult<void> name_resolve(std::span<const std::string> args, const GlobalOptions& options,
                             RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(help_only(), args));
  // With no name given, help is printed and the command succeeds.
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kResolveHelp);
  const std::string& name = m.free().front();
  // The name maps to a URC, which picks both the repository and the target sent with GET.
  VUSK_ASSIGN_OR_RETURN(const std::string urc, trust(client::name_to_name_urc(name)));
  VUSK_ASSIGN_OR_RETURN(auto made,
                        CmdContext::for_hosturc_with_debug(ctx, urc, std::nullopt, options));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, made.first.send_for_packet(kGetWord, made.second));
  VUSK_ASSIGN_OR_RETURN(const client::NameNodeRecord node, trust(client::parse_name_node(packet)));
  // The verdict comes from evaluating the name itself with conditions checked, not from the packet
  // just parsed; the parsed node supplies only the printed fields.
  VUSK_ASSIGN_OR_RETURN(const client::EvalOutcome verdict,
                        trust(client::eval_name_node(name, eval_context(true), sources_of(ctx))));
  std::string text = fmt::format("Name: {}\nState: {}\n", node.name, node.state);
  // A node without a name key prints "(none)".
  text += fmt::format("Name-Key: {}\n", node.name_key.value_or("(none)"));
  for (const auto& key : node.current_keys) text += fmt::format("Current-Key: {}\n", key);
  if (node.node_type) text += fmt::format("Node-Type: {}\n", *node.node_type);
  text += fmt::format("Signer: {}\nVerified: {}\n", node.seal_by, verdict.satisfied ? "yes" : "no");
  // The reason line appears only when verification fails.
  if (!verdict.satisfied) text += fmt::format("Reason: {}\n", verdict.reason);
  return write_all(ctx.io.out, text);
}

CliResult<void> name_put(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(name_put_options(), args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kNamePutHelp);
  // Stdin is read before any header is built, so an oversized input fails before the repository is
  // contacted.
  VUSK_ASSIGN_OR_RETURN(const std::string data, read_data(ctx));
  client::NamePutArgs put;
  VUSK_ASSIGN_OR_RETURN(put.conditions, parse_scheme_conditions(m));
  put.name = m.free().front();
  // Defaults: state "active", and Seal-By "oldest" when --seal-by is absent.
  put.state = m.opt_str("state").value_or("active");
  put.current_keys = m.opt_strs("current-key");
  put.name_key = m.opt_str("name-key");
  put.node_type = m.opt_str("type");
  const std::string seal_by = m.opt_str("seal-by").value_or("oldest");
  // Captureless lambda, so it converts to the RecordReader function pointer.
  const RecordReader reader = [](std::string_view sealed) {
    return passes([](std::string_view b) { return client::parse_name_node(b); }, sealed);
  };
  // The builder captures put by reference and sets its seal_by from whatever publish passes: the
  // derived key or the selector.
  return publish(ctx, options, m, seal_by, data, reader, [&](std::string_view seal_value) {
    put.seal_by = std::string(seal_value);
    return client::build_name_put(put);
  });
}

CliResult<void> name_list(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(help_only(), args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kNameListHelp);
  const std::string& prefix = m.free().front();
  std::string urc;
  // "@grp" lists the whole name tree of group grp as "//grp/name/"; a lone "@" names no group and
  // is refused.
  if (prefix.starts_with('@')) {
    if (prefix.size() == 1) return plain_fail("name list prefix must be @<authority-group> or <name>");
    urc = fmt::format("//{}/name/", prefix.substr(1));
  } else {
    VUSK_ASSIGN_OR_RETURN(const client::ParsedName name, trust(client::parse_name(prefix)));
    // Otherwise the prefix is parsed as a name: group g with labels a and b gives "//g/name/a/b/".
    // Both forms end in a slash.
    urc = fmt::format("//{}/name/{}/", name.authority_group, client::join_labels(name.labels, "/"));
  }
  VUSK_ASSIGN_OR_RETURN(auto made,
                        CmdContext::for_hosturc_with_debug(ctx, urc, std::nullopt, options));
  // The LIST reply goes through print_lines for its UTF-8 check and line endings.
  VUSK_ASSIGN_OR_RETURN(const std::string reply, made.first.send_str(kListWord, made.second));
  return print_lines(ctx.io.out, reply);
}

// --- attest ----------------------------------------------------------------

constexpr std::string_view kAttestHelp =
    "Attestation operations\n\nUsage: vusk attest <subcommand>\n\nSubcommands:\n"
    "  check key <vkey> <relation>      Check key attestation state\n"
    "  check name <name> <relation>     Check name attestation state\n"
    "  put key <vkey> <relation>        Publish key attestation state\n"
    "  put name <name> <relation>       Publish name attestation state\n"
    "  eval <exact-urc>                 Evaluate one exact attestation state packet\n";
constexpr std::string_view kCheckHelp =
    "Check attestation state\n\nUsage: vusk attest check <key|name> <target> <relation> "
    "[OPTIONS]\n";
constexpr std::string_view kAttestPutHelp =
    "Publish attestation state\n\nUsage: vusk attest put <key|name> <target> <relation> "
    "[OPTIONS] < data\n";
constexpr std::string_view kEvalHelp =
    "Evaluate one exact attestation state packet\n\nUsage: vusk attest eval <exact-attest-urc>\n";

OptionSet check_options() {
  OptionSet set;
  set.optopt("", "scope", "Scope id", "SCOPE");
  set.optopt("", "by", "Issuer verification key", "VKEY");
  set.optflag("", "no-check-conditions", "Do not recurse into conditions");
  set.optflag("", "quiet", "Quiet result with exit status");
  set.optflag("h", "help", "Show help");
  return set;
}

OptionSet attest_put_options() {
  OptionSet set;
  set.optopt("", "scope", "Scope id", "SCOPE");
  set.optopt("", "state", "Attestation state", "STATE");
  add_condition_options(set);
  set.optopt("", "seal-by", "Seal-By value", "VALUE");
  set.optopt("", "signer", "Override request signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  return set;
}

CliResult<void> attest_check(std::span<const std::string> args, RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(check_options(), args));
  // Fewer than three positional words print help rather than failing.
  if (m.opt_present("help") || m.free().size() < 3) return write_all(ctx.io.out, kCheckHelp);
  const std::string& kind = m.free()[0];
  const std::string& target = m.free()[1];
  const std::string& relation = m.free()[2];
  // Scope defaults to "global"; --by, the issuer key, has no default.
  const std::string scope = m.opt_str("scope").value_or("global");
  const auto by = m.opt_str("by");
  if (!by) return plain_fail("--by is required");
  // Conditions are checked unless --no-check-conditions is given.
  const client::EvalContext context = eval_context(!m.opt_present("no-check-conditions"));
  client::EvalOutcome verdict;
  if (kind == "key") {
    VUSK_ASSIGN_OR_RETURN(verdict, trust(client::eval_attest_state_key(
                                       target, scope, relation, *by, context, sources_of(ctx))));
  } else if (kind == "name") {
    VUSK_ASSIGN_OR_RETURN(verdict, trust(client::eval_attest_state_name(
                                       target, scope, relation, *by, context, sources_of(ctx))));
  } else {
    // The kind is checked only after --by, so a missing --by is reported first.
    return plain_fail("attest check target kind must be key or name");
  }
  // Quiet mode prints nothing: success, or a failure carrying the reason, becomes the exit
  // outcome.
  if (m.opt_present("quiet")) {
    if (verdict.satisfied) return {};
    return plain_fail(verdict.reason);
  }
  // Output is "YES", or "NO" followed by a reason line.
  if (verdict.satisfied) return write_all(ctx.io.out, "YES\n");
  return write_all(ctx.io.out, fmt::format("NO\nreason: {}\n", verdict.reason));
}

CliResult<void> attest_put(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(attest_put_options(), args));
  if (m.opt_present("help") || m.free().size() < 3) return write_all(ctx.io.out, kAttestPutHelp);
  // One AttestStateKeyPutArgs serves both kinds; kind only selects the reader and builder below.
  client::AttestStateKeyPutArgs put;
  put.target = m.free()[1];
  put.relation = m.free()[2];
  put.scope_id = m.opt_str("scope").value_or("global");
  // Defaults: scope "global", state "yes", and Seal-By "oldest".
  put.state = m.opt_str("state").value_or("yes");
  const std::string seal_by = m.opt_str("seal-by").value_or("oldest");
  VUSK_ASSIGN_OR_RETURN(put.conditions, parse_scheme_conditions(m));
  // Conditions and stdin are consumed before kind is validated, so a bad kind still reads all
  // input first.
  VUSK_ASSIGN_OR_RETURN(const std::string data, read_data(ctx));
  const std::string& kind = m.free()[0];
  if (kind != "key" && kind != "name") {
    return plain_fail("attest put target kind must be key or name");
  }
  // Each branch is a captureless lambda converted to RecordReader, so the kind is fixed by
  // choosing a pointer rather than by capture.
  const RecordReader reader =
      kind == "key"
          ? RecordReader([](std::string_view sealed) {
              return passes([](std::string_view b) { return client::parse_attest_state_key(b); },
                            sealed);
            })
          : RecordReader([](std::string_view sealed) {
              return passes([](std::string_view b) { return client::parse_attest_state_name(b); },
                            sealed);
            });
  return publish(ctx, options, m, seal_by, data, reader, [&](std::string_view seal_value) {
    put.seal_by = std::string(seal_value);
    // kind and put are captured by reference; they stay valid because publish calls the builder
    // before it returns.
    return kind == "key" ? client::build_attest_state_key_put(put)
                         : client::build_attest_state_name_put(put);
  });
}

CliResult<void> attest_eval(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx) {
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(help_only(), args));
  if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kEvalHelp);
  // The positional argument is an exact attestation URC; it both picks the repository and is the
  // GET target.
  VUSK_ASSIGN_OR_RETURN(auto made, CmdContext::for_hosturc_with_debug(ctx, m.free().front(),
                                                                      std::nullopt, options));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, made.first.send_for_packet(kGetWord, made.second));
  // A packet without Location reads as empty and is refused below.
  const std::string_view location = packet.header("Location").value_or("");
  const client::EvalContext context = eval_context(true);
  std::string state;
  client::EvalOutcome verdict;
  // The Location prefix picks the parser: "state/key/" for a key attestation, "state/name/" for a
  // name attestation.
  if (location.starts_with("state/key/")) {
    VUSK_ASSIGN_OR_RETURN(const auto record, trust(client::parse_attest_state_key(packet)));
    state = record.state;
    // Evaluated against the record's own subject, scope, relation and sealer as issuer, with
    // conditions checked.
    VUSK_ASSIGN_OR_RETURN(verdict, trust(client::eval_attest_state_key(
                                       record.subject_key, record.scope_id, record.relation,
                                       record.seal_by, context, sources_of(ctx))));
  } else if (location.starts_with("state/name/")) {
    VUSK_ASSIGN_OR_RETURN(const auto record, trust(client::parse_attest_state_name(packet)));
    state = record.state;
    VUSK_ASSIGN_OR_RETURN(verdict, trust(client::eval_attest_state_name(
                                       record.target_name, record.scope_id, record.relation,
                                       record.seal_by, context, sources_of(ctx))));
  } else {
    return plain_fail("not an attestation state packet");
  }
  // Prints the stored state and whether it evaluates as valid; the Reason line appears only when
  // it does not.
  std::string text = fmt::format("State: {}\nValid: {}\n", state, verdict.satisfied ? "yes" : "no");
  if (!verdict.satisfied) text += fmt::format("Reason: {}\n", verdict.reason);
  return write_all(ctx.io.out, text);
}

bool asks_help(std::span<const std::string> args) {
  // Only the first argument is looked at; a help flag further along is left to each subcommand's
  // own options.
  return args.empty() || args.front() == "-h" || args.front() == "--help";
}

}  // namespace

// Conditions come out grouped by kind in this fixed order, each kind's values in the order
// opt_strs returns them; the first value that fails to parse stops the whole parse.
CliResult<std::vector<Condition>> parse_scheme_conditions(const Matches& matches) {
  std::vector<Condition> out;
  for (Condition::Kind kind : {Condition::Kind::RouteAuthorityKey, Condition::Kind::NameKey,
                               Condition::Kind::CurrentKey, Condition::Kind::State}) {
    for (const auto& value : matches.opt_strs(condition_option(kind))) {
      VUSK_ASSIGN_OR_RETURN(
          std::optional<Condition> condition,
          trust(client::parse_condition_header(client::condition_header_name(kind), value)));
      out.push_back(std::move(*condition));
    }
  }
  return out;
}

CliResult<void> cmd_name(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx) {
  // Empty args or a leading help flag print the subcommand list.
  if (asks_help(args)) return write_all(ctx.io.out, kNameHelp);
  const std::string& sub = args.front();
  // The subcommand word is dropped, so each handler parses only its own arguments.
  const auto rest = args.subspan(1);
  if (sub == "resolve") return name_resolve(rest, options, ctx);
  if (sub == "put") return name_put(rest, options, ctx);
  if (sub == "list") return name_list(rest, options, ctx);
  // An unknown subcommand fails rather than printing help.
  return plain_fail(fmt::format("unknown name subcommand: {}", sub));
}

CliResult<void> cmd_attest(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx) {
  if (asks_help(args)) return write_all(ctx.io.out, kAttestHelp);
  const std::string& sub = args.front();
  const auto rest = args.subspan(1);
  // check builds no CmdContext, so it takes no GlobalOptions.
  if (sub == "check") return attest_check(rest, ctx);
  if (sub == "put") return attest_put(rest, options, ctx);
  if (sub == "eval") return attest_eval(rest, options, ctx);
  return plain_fail(fmt::format("unknown attest subcommand: {}", sub));
}

}  // namespace vusk::cli
