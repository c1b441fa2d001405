// `vusk key`: the local key store of signing keys. Never connects.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/config.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/keys.hpp"
#include "vusk/common/byte_io.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {
namespace {

// A key file is one short line; more input than this is not a key.
constexpr std::size_t kMaxKeyInput = 64 * 1024;

constexpr std::string_view kKeyHelp =
    "Manage keys\n\nUsage: vusk key <subcommand>\n\nSubcommands:\n"
    "  generate [<name>]  Generate new key (ephemeral if no name)\n"
    "  list               List stored keys\n"
    "  show <name>        Print secret key\n"
    "  pubkey <name>      Print verification key\n"
    "  import <name>      Import secret key from stdin\n"
    "  delete <name>      Delete stored key\n";
constexpr std::string_view kGenerateHelp =
    "Generate new key\n\nUsage: vusk key generate [<name>]\n\n"
    "With <name>: saves to key store and prints secret key.\n"
    "Without <name>: prints ephemeral secret key (not saved).\n";
constexpr std::string_view kListHelp = "List stored keys\n\nUsage: vusk key list\n";
constexpr std::string_view kShowHelp = "Print secret key\n\nUsage: vusk key show <name>\n";
constexpr std::string_view kPubkeyHelp =
    "Print verification key\n\nUsage: vusk key pubkey <name-or-key>\n";
constexpr std::string_view kImportHelp =
    "Import secret key from stdin\n\nUsage: vusk key import <name> < keyfile\n";
constexpr std::string_view kDeleteHelp = "Delete stored key\n\nUsage: vusk key delete <name>\n";

// The flush runs only after a successful write, and either failure becomes an Io error.
CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Every printed result ends with exactly one LF.
CliResult<void> print_line(RunContext& ctx, std::string_view line) {
  return write_all(ctx.io.out, std::string(line) + "\n");
}

// A signing key text, or the reason it is not one.
CliResult<vsb3::TypedText> decode_signing_key(std::string_view text) {
  // The text must decode as typed text of type '&'; any other type is refused as not a signing
  // key.
  auto typed = vsb3::t_b64a_h3_decode(text);
  if (!typed) return plain_fail(fmt::format("invalid key format: {}", typed.error().to_string()));
  if (typed->type != '&') return plain_fail("not a signing key (expected & prefix)");
  return *typed;
}

// Generating or importing over a stored key would lose it without a trace.
CliResult<void> refuse_existing(const std::string& dir, std::string_view name) {
  // key_path checks the name first. symlink_status counts a dangling symlink as existing, while an
  // error getting the status counts as absent.
  VUSK_ASSIGN_OR_RETURN(const std::string path, keys::key_path(dir, name));
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status)) {
    return plain_fail(fmt::format("key '{}' already exists", name));
  }
  return {};
}

// Reads in 4096-byte pieces until a read returns zero. The size is checked after each piece, so up
// to kMaxKeyInput plus one buffer is held before it fails. The UTF-8 check runs on the whole
// input.
CliResult<std::string> read_key_input(ByteReader& in) {
  std::string text;
  char buffer[4096];
  while (true) {
    auto got = in.read(buffer, sizeof buffer);
    if (!got) return cli_fail(CliError::from(got.error(), CliErrorKind::Io));
    if (*got == 0) break;
    text.append(buffer, *got);
    if (text.size() > kMaxKeyInput) {
      return plain_fail(fmt::format("key input exceeds {} bytes", kMaxKeyInput));
    }
  }
  if (!is_valid_utf8(text)) return cli_fail(CliError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

CliResult<void> cmd_key(std::span<const std::string> args, const GlobalOptions&,
                        RunContext& ctx) {
  // With no arguments, or a help flag in the subcommand's place, the general help is printed.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return write_all(ctx.io.out, kKeyHelp);
  const std::string& word = args[0];
  OptionSet set;
  set.optflag("h", "help", "Show help");
  const std::string& dir = ctx.config.config_dir;

  if (word == "generate") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help")) return write_all(ctx.io.out, kGenerateHelp);
    // The pair is made before the name is checked. Without a name the secret is only printed,
    // never saved.
    const packet::KeyTexts pair = packet::generate_signing_verifying_pair();
    if (!m.free().empty()) {
      const std::string& name = m.free().front();
      // The name is checked before the existence test and the save.
      VUSK_TRY(keys::key_path(dir, name));
      VUSK_TRY(refuse_existing(dir, name));
      VUSK_TRY(keys::save_key(dir, name, pair.signing_key));
    }
    return print_line(ctx, pair.signing_key);
  }
  if (word == "list") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help")) return write_all(ctx.io.out, kListHelp);
    VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> names, keys::list_keys(dir));
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return write_all(ctx.io.out, out);
  }
  if (word == "show") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kShowHelp);
    // Prints the stored secret key itself, not its verification key.
    VUSK_ASSIGN_OR_RETURN(const Secret key, keys::load_key(dir, m.free().front()));
    return print_line(ctx, key.view());
  }
  if (word == "pubkey") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kPubkeyHelp);
    const std::string& arg = m.free().front();
    Secret stored;
    std::string_view text = arg;
    // An argument starting "&." is taken as a literal signing key; anything else is read as a
    // stored key's name.
    if (!(arg.size() >= 2 && arg.starts_with("&."))) {
      VUSK_ASSIGN_OR_RETURN(stored, keys::load_key(dir, arg));
      text = stored.view();
    }
    VUSK_ASSIGN_OR_RETURN(const vsb3::TypedText key, decode_signing_key(text));
    // The verification key is derived from the decoded key bytes, whether they came from the
    // argument or from the store.
    auto verification = packet::get_verification_key(key.bytes);
    if (!verification) {
      return cli_fail(CliError::plain(verification.error().to_string())
                          .add_context("failed to derive verification key"));
    }
    return print_line(ctx, *verification);
  }
  if (word == "import") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kImportHelp);
    const std::string& name = m.free().front();
    // The path is computed before stdin is read, so a bad name fails without consuming input.
    VUSK_ASSIGN_OR_RETURN(const std::string path, keys::key_path(dir, name));
    VUSK_ASSIGN_OR_RETURN(const std::string input, read_key_input(ctx.io.in));
    // The trimmed text is the one validated and saved, so surrounding blanks and line ends in the
    // key file are not stored.
    const std::string text(trim_white_space(input));
    VUSK_TRY(decode_signing_key(text));
    // A name already taken is refused only after the input has been read and validated.
    VUSK_TRY(refuse_existing(dir, name));
    VUSK_TRY(keys::save_key(dir, name, text));
    return print_line(ctx, fmt::format("Saved to {}", path));
  }
  if (word == "delete") {
    VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args.subspan(1)));
    if (m.opt_present("help") || m.free().empty()) return write_all(ctx.io.out, kDeleteHelp);
    // Success is reported as a single "OK" line.
    VUSK_TRY(keys::delete_key(dir, m.free().front()));
    return print_line(ctx, "OK");
  }
  // Any other first word fails and names the word given.
  return plain_fail(fmt::format("unknown key subcommand: {}", word));
}

}  // namespace vusk::cli
