// The `vusk` program's frame, run in-process on strings: dispatcher, help,
// exit statuses and hints, settings, the key store, and the checks of the
// commands that come before any connection.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vusk/cli/cli_error.hpp"
#include "vusk/cli/config.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/keys.hpp"
#include "vusk/common/byte_io.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::cli {
namespace {

struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs vusk_main entirely in-process and puts "vusk" in front of args, so callers pass only what a
// user would type after the program name. A name missing from env reads as unset, while a name
// mapped to "" reads as set and empty. input becomes standard input. The real environment and
// terminal are never touched.
Ran run_vusk(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::string input = "") {
  StringReader in(std::move(input));
  StringWriter out, err;
  StdIo io{in, out, err};
  // Captures env by reference, which is only valid while this frame lives; that covers the whole
  // vusk_main call below.
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  args.insert(args.begin(), "vusk");
  Ran ran;
  // The -V check further down expects exactly this string back, after the program name.
  ran.status = vusk_main(args, io, lookup, "0.1.0 (00000000 2026-01-01)");
  ran.out = out.text();
  ran.err = err.text();
  return ran;
}

// err must match stderr exactly. help_on_stdout says whether stdout begins with the top-level help
// banner.
struct DispatchCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;  // exactly
  bool help_on_stdout = false;
  std::map<std::string, std::string> env{};
};

// A bare global flag such as -n or -v prints help with status 0, but no arguments at all prints
// help with status 1. An unknown word gives two stderr lines. A malformed VUSK_HOME is rejected
// before the command runs, so even -V fails with status 6.
TEST(VuskDispatch, Table) {
  const std::string unknown_x = "vusk: unknown command '-x'\nvusk: unknown command\n";
  const DispatchCase cases[] = {
      {"nothing", {}, 1, "vusk: no command specified\n", true},
      {"only_globals", {"-n", "-v"}, 0, "", true},
      {"help_before_command", {"--help", "get"}, 0, "", true},
      {"via_without_value", {"--via"}, 1, "vusk: --via requires a transport address argument\n"},
      {"unknown_option_word", {"-x"}, 1, unknown_x, true},
      {"upper_case_word", {"GET"}, 1, "vusk: unknown command 'GET'\nvusk: unknown command\n", true},
      {"handler_error", {"route", "x"}, 1, "vusk: unknown route subcommand: x\n"},
      {"bad_home_even_for_version", {"-V"}, 6,
       "vusk: invalid target \"tcp+1.2.3.4:x\": invalid port: x\n\nexpected one of:\n"
       "  [scheme+]host[:port]\n  unix+<path>\n  path:<dir>\n",
       false, {{"VUSK_HOME", "tcp+1.2.3.4:x"}}},
      {"get_help_without_target", {"get", "-h"}, 0, ""},
      {"get_without_target", {"get"}, 1, "vusk: missing target argument\n"},
      {"get_bad_option", {"get", "--nope"}, 1,
       "vusk: failed to parse arguments: Unrecognized option: 'nope'\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = run_vusk(c.args, c.env);
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
    // A false help_on_stdout requires that stdout does not start with the banner; get -h, for
    // example, prints the get help instead.
    EXPECT_EQ(ran.out.starts_with("VUSK command-line client 0.1.0\n"), c.help_on_stdout) << c.name;
  }
  EXPECT_EQ(run_vusk({"-V"}).out, "vusk 0.1.0 (00000000 2026-01-01)\n");
  EXPECT_TRUE(run_vusk({"get", "--help"}).out.starts_with(
      "Fetch a packet (full packet bytes)\n\nUsage: vusk get [OPTIONS] <target>\n"));
}

// Each search includes the leading newline and the exact padding, so any change to the column
// width of the help text breaks the check.
TEST(VuskDispatch, HelpLayout) {
  const std::string help = help_text();
  EXPECT_NE(help.find("\n  get <urc>               Fetch a packet (full packet bytes)\n"),
            std::string::npos);
  EXPECT_NE(help.find("\n  ring2:/<user>|<pass>           Ring2 adhoc auth (group from target)\n"),
            std::string::npos);
  EXPECT_NE(help.find("\n                          Schemes: tcp, quib, ws (omit for auto-negotiate)\n"),
            std::string::npos);
}

// signer is the VUSK_SIGNER value handed to error_hint; nullopt means unset, which the hint shows
// as "unset".
struct ExitCase {
  std::string name;
  CliError error;
  int status;
  std::optional<std::string> hint;
  std::optional<std::string> signer = std::nullopt;
};

// Connection errors map to 2, with the vuskd hint only for Refused and TimedOut. Response words
// match case-sensitively: UNAUTHORIZED 3, NOT_FOUND 4, FORBIDDEN 5 (fatal too), any other word or
// lower case 1. packet and input map to 6, io to 2, plain to 1. The hint for "ring1:ring0|hunter2"
// drops the part after '|'.
TEST(VuskExit, CodesAndHints) {
  const ExitCase cases[] = {
      {"refused", CliError::connection("refused", ConnectionFault::Refused), 2,
       "is vuskd running?"},
      {"timed_out", CliError::connection("timed out", ConnectionFault::TimedOut), 2,
       "is vuskd running?"},
      {"other_connection_fault", CliError::connection("does not support session commands"), 2,
       std::nullopt},
      {"unauthorized", CliError::response("UNAUTHORIZED", "x"), 3,
       "check VUSK_SIGNER (currently: ring1:ring0)", "ring1:ring0|hunter2"},
      {"not_found", CliError::response("NOT_FOUND", "x"), 4, std::nullopt},
      {"forbidden", CliError::response("FORBIDDEN", "x"), 5,
       "check VUSK_SIGNER (currently: unset)"},
      {"fatal_forbidden", CliError::fatal("FORBIDDEN", "x"), 5,
       "check VUSK_SIGNER (currently: anyone)", "anyone"},
      {"other_word", CliError::response("INVALID", "x"), 1, std::nullopt},
      {"lower_case_word", CliError::response("not_found", "x"), 1, std::nullopt},
      {"packet", CliError::packet("bad"), 6, std::nullopt},
      {"input", CliError::input("bad"), 6, std::nullopt},
      {"io", CliError::io("broken pipe"), 2, std::nullopt},
      {"plain", CliError::plain("x"), 1, std::nullopt},
      {"context_keeps_root", CliError::response("NOT_FOUND", "x").add_context("outer"), 4,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_code_for(c.error), c.status) << c.name;
    EXPECT_EQ(error_hint(c.error, c.signer), c.hint) << c.name;
  }
  // Context text comes before the root error, but the exit code above is still taken from the
  // root.
  EXPECT_EQ(CliError::response("NOT_FOUND", "gone").add_context("outer").full(),
            "outer: NOT_FOUND: gone");
  EXPECT_EQ(CliError::fatal("INVALID", "m").message(), "FATAL INVALID: m");
  // Only an unwrapped plain "dry-run" counts; once context is added it is an ordinary error.
  EXPECT_TRUE(is_dry_run(CliError::plain("dry-run")));
  EXPECT_FALSE(is_dry_run(CliError::plain("dry-run").add_context("x")));
}

// The signer text is trimmed before use, so the blanks around it do not matter. Everything after
// its '|' is replaced with <redacted>. A signer with no '|' leaves the message unchanged.
TEST(VuskExit, SignerTextsInMessagesHideTheirSecret) {
  EXPECT_EQ(redact_signer_text("invalid signer format: 'ring3:x|hunter2' (expected ...)",
                               " ring3:x|hunter2 "),
            "invalid signer format: 'ring3:x|<redacted>' (expected ...)");
  // The secret part is replaced even where it stands alone, away from the rest of the signer.
  EXPECT_EQ(redact_signer_text("bad password hunter2", "ring1:a|hunter2"), "bad password <redacted>");
  EXPECT_EQ(redact_signer_text("invalid signer format: 'garbage'", "garbage"),
            "invalid signer format: 'garbage'");
}

// The input is comma-separated decimal bytes from 0 to 255, each with an optional leading '+'.
// Empty fields are skipped, so ",,1," gives {1}, and "" gives an empty list. Hex, blanks, ':'
// separators, a lone '+' or a sign of '-' all fail with the same message.
TEST(FlushSeq, Table) {
  EXPECT_EQ(parse_flush_seq("255,0,+7").value(), (std::vector<std::uint8_t>{255, 0, 7}));
  EXPECT_EQ(parse_flush_seq(",,1,").value(), (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(parse_flush_seq("").value().empty());
  for (std::string bad : {"256", "0x10", " 1", "ff:ff", "+", "-1"}) {
    const auto parsed = parse_flush_seq(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "invalid flush sequence byte") << bad;
  }
}

// When a level is given, the result is the base entry (if any) followed by that level on each of
// the four module names. An empty level still yields the four entries with nothing after '='. With
// no level at all the result is nullopt, even when a base is given.
TEST(VuskLog, FilterEntries) {
  EXPECT_EQ(vusk_log_filter("debug", "warn"),
            "warn,vusk_packet=debug,vuskd=debug,vusk_client=debug,vsb3=debug");
  EXPECT_EQ(vusk_log_filter("", std::nullopt), "vusk_packet=,vuskd=,vusk_client=,vsb3=");
  EXPECT_EQ(vusk_log_filter(std::nullopt, "warn"), std::nullopt);
}

// shown is to_string of the resolved target, or, when error is set, a prefix of validate_env's
// message.
struct HomeCase {
  std::string name;
  std::optional<std::string> value;
  std::string shown;  // the target's text form, or the start of the error
  bool error = false;
};

TEST(VuskConfig, HomeTarget) {
  const HomeCase cases[] = {
      {"unset", std::nullopt, "quib+127.0.0.1:4776"},
      {"empty", "", "quib+127.0.0.1:4776"},
      {"blanks", "   ", "quib+127.0.0.1:4776"},
      {"bare_host", "myhost", "quib+127.0.0.1:4776"},
      {"trimmed_tcp", "  tcp+10.0.0.1:9000 ", "tcp+10.0.0.1:9000"},
      {"path_form", "path:/x", "quib+127.0.0.1:4776"},
      {"unix", "unix+/run/v.sock", "unix+/run/v.sock"},
      {"host_port_is_auto", "h:4000", "h:4000"},
      {"bad_port", "tcp+1.2.3.4:x", "invalid target \"tcp+1.2.3.4:x\": invalid port: x", true},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "VUSK_HOME") return c.value;
      return std::nullopt;
    };
    const auto bad = validate_env(env);
    if (c.error) {
      ASSERT_TRUE(bad) << c.name;
      EXPECT_TRUE(bad->starts_with(c.shown)) << c.name << ": " << *bad;
    } else {
      EXPECT_FALSE(bad) << c.name;
      EXPECT_EQ(client::to_string(Config::from_env(env).target), c.shown) << c.name;
    }
  }
}

// vars is captured by reference, so each edit below is seen by the next from_env call.
TEST(VuskConfig, SignerAndDirectory) {
  std::map<std::string, std::string> vars = {{"VUSK_SIGNER", ""}, {"XDG_CONFIG_HOME", "/x"},
                                             {"HOME", "/h"}};
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(Config::from_env(env).signer, "");  // empty counts as set
  // An absolute XDG_CONFIG_HOME gives <it>/vusk. A relative one is ignored in favour of
  // HOME/.config/vusk. VUSK_CONFIG, when set, is used as given and beats both.
  EXPECT_EQ(Config::from_env(env).config_dir, "/x/vusk");
  vars["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(Config::from_env(env).config_dir, "/h/.config/vusk");
  vars["VUSK_CONFIG"] = "D";
  EXPECT_EQ(Config::from_env(env).config_dir, "D");
}

// Each test gets a fresh directory from mkdtemp, removed recursively in TearDown.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/vusk-keys-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The mask 07777 keeps the permission bits plus the setuid, setgid and sticky bits, and drops
  // the file-type bits, so comparing against 0600 or 0700 is exact.
  static unsigned mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir;
};

// The saved text's trailing newline does not come back from load_key. Only files named
// <non-empty>.secret are listed, in bytewise order ("-lead" < "Zed" < "a.b.c"). ".secret",
// "up.SECRET" and "*.secret.bak" are skipped. A store that does not exist lists as empty rather
// than failing. A second delete reports not found.
TEST_F(KeyStore, SaveLoadListDelete) {
  const std::string conf = dir + "/conf";
  ASSERT_TRUE(keys::save_key(conf, "main", "&.key.H3\n"));
  EXPECT_EQ(keys::load_key(conf, "main").value().view(), "&.key.H3");
  EXPECT_EQ(mode_of(conf + "/keys"), 0700u);
  EXPECT_EQ(mode_of(conf + "/keys/main.secret"), 0600u);
  for (std::string name : {"with blank", "-lead", "a.b.c", "Zed"}) {
    ASSERT_TRUE(keys::save_key(conf, name, "k")) << name;
  }
  std::ofstream(conf + "/keys/.secret") << "x";
  std::ofstream(conf + "/keys/up.SECRET") << "x";
  std::ofstream(conf + "/keys/more.secret.bak") << "x";
  EXPECT_EQ(keys::list_keys(conf).value(),
            (std::vector<std::string>{"-lead", "Zed", "a.b.c", "main", "with blank"}));
  ASSERT_TRUE(keys::delete_key(conf, "main"));
  EXPECT_EQ(keys::load_key(conf, "main").error().message(), "key 'main' not found");
  EXPECT_EQ(keys::delete_key(conf, "main").error().message(), "key 'main' not found");
  EXPECT_TRUE(keys::list_keys(dir + "/none").value().empty());
}

// Saving again over a file widened to 0644 and a directory widened to 0755 narrows both back to
// owner-only.
TEST_F(KeyStore, AnOldWideModeDoesNotSurvive) {
  const std::string conf = dir + "/conf";
  ASSERT_TRUE(keys::save_key(conf, "k", "one"));
  ASSERT_EQ(::chmod((conf + "/keys/k.secret").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((conf + "/keys").c_str(), 0755), 0);
  ASSERT_TRUE(keys::save_key(conf, "k", "two"));
  EXPECT_EQ(mode_of(conf + "/keys/k.secret"), 0600u);
  EXPECT_EQ(mode_of(conf + "/keys"), 0700u);
  EXPECT_EQ(keys::load_key(conf, "k").value().view(), "two");
  // No temporary file is left behind.
  EXPECT_EQ(keys::list_keys(conf).value(), (std::vector<std::string>{"k"}));
  // list_keys skips names that do not end in .secret, so counting raw directory entries is what
  // shows no temporary file was left of any name.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(conf + "/keys")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Empty, "." and "..", and either kind of slash are refused. Here dir is the bare temporary
// directory with no conf below it.
TEST_F(KeyStore, RefusedNames) {
  for (std::string name : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(keys::save_key(dir, name, "k").error().message(), "invalid key name") << name;
  }
}

// The pkt_hash of a blob packet built from "x"; it is used to form a hash-form URC "////<hash>".
std::string blob_hash() {
  return std::string(packet::read_packet(packet::create_blob("x").value()).value().pkt_hash());
}

struct AddCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err_start;
  std::string input = "";
};

// Every case fails in argument, URC, key or stdin checks, with empty stdout. A URC or key text
// that cannot be parsed gives 6, and the other checks give 1. An empty stdin for store also gives
// 1.
TEST(VuskWriteChecks, BeforeAnyConnection) {
  const std::string key = testing::signing_key();
  const AddCase cases[] = {
      {"both_seal_options", {"add", "--seal-by", "oldest", "-k", key, "//u/a/f"}, 1,
       "vusk: cannot combine --seal-by and -k\n"},
      {"seal_removed", {"add", "--seal", "//u/a/f"}, 1, "vusk: --seal was removed. "},
      {"no_target", {"add"}, 1, "vusk: missing target argument (or use --blob)\n"},
      {"not_a_urc", {"add", "u/a/f"}, 6, "vusk: invalid URC: "},
      {"hash_target", {"add", "////" + blob_hash()}, 1,
       "vusk: URC must be a coordinate (not hash)\n"},
      {"no_location", {"add", "//u/a"}, 1,
       "vusk: invalid coordinate for add: expected //group/app/location (example: "
       "//u/app/file.txt)\n"},
      {"bad_k", {"add", "-k", "&.nonsense", "//u/a/f"}, 6, "vusk: invalid secret key: "},
      {"k_names_a_stored_key", {"add", "-k", "nonsense", "//u/a/f"}, 6,
       "vusk: -k takes a signing key text (&.<b64a>.H3), not a key-store name"},
      {"k_not_signing", {"add", "-k", testing::verification_key(), "//u/a/f"}, 1,
       "vusk: not a signing key (expected & prefix)\n"},
      {"seal_by_blank", {"add", "--seal-by", "  ", "//u/a/f"}, 1,
       "vusk: --seal-by value cannot be empty\n"},
      {"seal_by_signing_key", {"add", "--seal-by", key, "//u/a/f"}, 1,
       "vusk: --seal-by expects repo signer selection"},
      {"store_empty_input", {"store"}, 1, "vusk: invalid packet: "},
  };
  for (const auto& c : cases) {
    const Ran ran = run_vusk(c.args, {}, c.input);
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.err_start)) << c.name << ": " << ran.err;
    EXPECT_TRUE(ran.out.empty()) << c.name;
    // The signing key passed as an argument must never be echoed, even in messages about that very
    // key.
    EXPECT_EQ(ran.err.find(key), std::string::npos) << c.name;  // a key never shows
  }
  const Ran help = run_vusk({"add", "--help"});
  // The exact padding pins the option column of the add help.
  EXPECT_NE(help.out.find("  -k <key>           Alias for --seal-by \"<vkey> <skey>\" (sealed locally)\n"),
            std::string::npos);
}

struct PktmakeCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err_start = "";
  std::string group = "", app = "", location = "";
  // type is the packet_type letter expected from read_packet on stdout; the group, app and
  // location headers are compared against the fields above it.
  char type = 0;  // of the built packet
};

// Every run gets VUSK_GROUP=eg and "hello" on stdin. The first word after pktmake is the mode, so
// a leading coordinate is refused. -k with no mode builds a plex. -g beats the target's group.
// With no target, the group comes from VUSK_GROUP, with app "index" and location "root".
TEST(VuskPktmake, Table) {
  const std::string key = testing::signing_key();
  const PktmakeCase cases[] = {
      {"coordinate_first_is_a_mode", {"//g/a/x"}, 1, "vusk: unknown mode: //g/a/x\n"},
      {"plex_with_target", {"plex", "//g/a/x"}, 0, "", "g", "a", "x", 'P'},
      {"k_without_mode_is_plex", {"-k", key, "//g/a/x"}, 0, "", "g", "a", "x", 'P'},
      {"seal_mode", {"seal", "-k", key, "//g/a/x"}, 0, "", "g", "a", "x", 'S'},
      // The target's empty location is taken, not "root", and refused.
      {"empty_location_kept", {"plex", "//g/a"}, 1, "vusk: Invalid Location: empty\n"},
      {"group_option_wins", {"plex", "-g", "o", "//g/a/x"}, 0, "", "o", "a", "x", 'P'},
      {"env_fills", {"plex"}, 0, "", "eg", "index", "root", 'P'},
      {"blob_option_refused", {"--blob"}, 1, "vusk: failed to parse arguments: "},
      {"bad_coordinate_is_input", {"plex", "//g/a/x{"}, 6, "vusk: invalid coordinate: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pktmake"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run_vusk(args, {{"VUSK_GROUP", "eg"}}, "hello");
    EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.err;
    if (c.status != 0) {
      EXPECT_TRUE(ran.err.starts_with(c.err_start)) << c.name << ": " << ran.err;
      continue;
    }
    auto built = packet::read_packet(std::string(ran.out));
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(static_cast<char>(built->packet_type()), c.type) << c.name;
    EXPECT_EQ(built->header("Group").value_or(""), c.group) << c.name;
    EXPECT_EQ(built->header("App").value_or(""), c.app) << c.name;
    EXPECT_EQ(built->header("Location").value_or(""), c.location) << c.name;
  }
  // With no arguments, no environment and an empty stdin, pktmake still exits 0.
  EXPECT_EQ(run_vusk({"pktmake"}).status, 0);
}

}  // namespace
}  // namespace vusk::cli
