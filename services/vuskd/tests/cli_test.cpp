/*
 * Tests the daemon's command-line front end. parse_command_line takes the argument list and an
 * Environment of optional variables and returns an action, an error text, a manual query and
 * Settings. early_exit turns Invalid, Help and Version results into an exit status plus stdout and
 * stderr text, and gives nothing for Run or Manual. Other tables cover the fixed usage and version
 * text, the disabled-command word set, redaction of the bootstrap token in the startup log line,
 * and manual page lookup.
 */
#include "utils/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/version_text.hpp"

namespace vusk::vuskd::utils::cli {
namespace {

// Each disabled command word comes out with one leading kMark in the cases shown, whether it was
// given with none, one or two; an empty item becomes kMark alone.
const std::string kMark = "\xF0\x9F\x96\xA7";  // 🖧

// Pins the usage text's exact length, its opening, several inner lines and its ending, and checks
// that it never mentions ring0, so any wording change must update these checks.
TEST(DaemonUsage, IsTheFixedText) {
  const std::string_view usage = usage_text();
  EXPECT_EQ(usage.size(), 1659u);
  EXPECT_EQ(usage.substr(0, 50), "VUSK Socket Repo\nUsage: vuskd [OPTIONS]\n\nOPTIONS:\n");
  EXPECT_NE(usage.find("\n  --disable <CMD[,CMD,...]>   Disable commands (comma-separated)\n"),
            std::string_view::npos);
  EXPECT_NE(usage.find("\n  tcp, quib, ws, udp, unix    bare scheme on default addr/port/path\n"),
            std::string_view::npos);
  EXPECT_NE(usage.find("\n\n  Derived ports from tcp_port: quib=tcp-1, ws=tcp+1, udp=tcp.\n"
                       "  Port 0 means OS-assigned for all transports.\n\nENVIRONMENT:\n"),
            std::string_view::npos);
  const std::string tail =
      "  VUSK_LOG                    Log level for VUSK modules (default: info in daemon mode)\n\n";
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
  EXPECT_EQ(usage.find("ring0"), std::string_view::npos);
}

TEST(DaemonVersion, LineNamesTheProgram) {
  // The version line is the program name, kVersionText and a newline.
  EXPECT_EQ(version_line(), std::string("vuskd ") + kVersionText + "\n");
  EXPECT_EQ(version_string().substr(0, 7), "0.1.0 (");
}

// Help wins over version and manual in either order, and version wins over manual. An unknown
// option placed before --help gives Invalid. Options given twice are refused, whether written as a
// separate value or with "=". The exception is -b/--bind, which repeats, including the attached
// form -bws. Free arguments are ignored.
TEST(DaemonCommandLine, Actions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Action action;
    std::string detail = "";  // the parser's error, or the manual query
  };
  const std::vector<Case> cases = {
      {"nothing", {}, Action::Run},
      {"free arguments ignored", {"x", "-", "y"}, Action::Run},
      {"help", {"--help"}, Action::Help},
      {"short help", {"-h"}, Action::Help},
      {"help before manual", {"--help", "--manual", "010"}, Action::Help},
      {"help before version", {"-V", "-h"}, Action::Help},
      {"version", {"--version"}, Action::Version},
      {"short version", {"-V"}, Action::Version},
      {"version before manual", {"--manual", "x", "-V"}, Action::Version},
      {"manual", {"--manual", "RING2"}, Action::Manual, "RING2"},
      {"manual with =", {"--manual="}, Action::Manual, ""},
      {"unknown option first", {"--bogus", "--help"}, Action::Invalid,
       "Unrecognized option: 'bogus'"},
      {"unknown short", {"-x"}, Action::Invalid, "Unrecognized option: 'x'"},
      {"missing value", {"--path"}, Action::Invalid, "Argument to option 'path' missing"},
      {"twice", {"--path", "a", "--path=b"}, Action::Invalid,
       "Option 'path' given more than once"},
      {"flag twice", {"--daemon", "--daemon"}, Action::Invalid,
       "Option 'daemon' given more than once"},
      {"token twice", {"--ring0-bootstrap-token=a", "--ring0-bootstrap-token", "b"},
       Action::Invalid, "Option 'ring0-bootstrap-token' given more than once"},
      {"value to a flag", {"--memory=yes"}, Action::Invalid,
       "Option 'memory' does not take an argument"},
      {"bind repeatable", {"-b", "tcp", "--bind", "udp", "-bws"}, Action::Run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty Environment, so only the arguments decide the action.
    const auto cl = parse_command_line(c.args, {});
    EXPECT_EQ(cl.action, c.action);
    if (c.action == Action::Invalid) {
      EXPECT_EQ(cl.error, c.detail);
    }
    if (c.action == Action::Manual) {
      EXPECT_EQ(cl.manual_query, c.detail);
    }
  }
}

// Invalid exits 1, printing usage to stdout and, on stderr, the parse error followed by "invalid
// args". Help exits 0 with usage, and version prints version_line. Manual and Run need further
// work, so early_exit returns nothing for them.
TEST(DaemonCommandLine, EarlyExits) {
  const std::string usage(usage_text());
  const auto invalid = early_exit(parse_command_line({"--bogus", "--help"}, {}));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 1);
  EXPECT_EQ(invalid->out, usage);
  EXPECT_EQ(invalid->err, "Error: Unrecognized option: 'bogus'\nError: invalid args\n");

  const auto help = early_exit(parse_command_line({"--help", "--manual", "010"}, {}));
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 0);
  EXPECT_EQ(help->out, usage);
  EXPECT_EQ(help->err, "");

  const auto version = early_exit(parse_command_line({"-V"}, {}));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 0);
  EXPECT_EQ(version->out, version_line());

  EXPECT_FALSE(early_exit(parse_command_line({"--manual", "x"}, {})));
  EXPECT_FALSE(early_exit(parse_command_line({}, {})));
}

// Options override environment values. An empty environment value, or one that fails as text
// (bad_utf8), counts as unset. --bind values are kept verbatim, while the listen variable is split
// and trimmed.
TEST(DaemonCommandLine, Settings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Environment env;
    Settings expected;
  };
  const std::string bad_utf8 = "\xFF";
  // Builds the expected Settings from defaults plus one change, so each row states only what
  // differs.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, Settings{}},
      {"path option over env", {"--path", "/p"}, {.path = "/e"},
       with([](Settings& s) { s.repo_dir = "/p"; })},
      {"path from env", {}, {.path = "/e"}, with([](Settings& s) { s.repo_dir = "/e"; })},
      {"empty env path", {}, {.path = ""}, Settings{}},
      {"env path not text", {}, {.path = bad_utf8}, Settings{}},
      {"binds as given", {"--bind", "tcp,udp", "-b", " ws "}, {.listen = "all"},
       with([](Settings& s) { s.bind_specs = {"tcp,udp", " ws "}; })},
      {"listen from env", {}, {.listen = " tcp ,  , udp"},
       with([](Settings& s) { s.bind_specs = {"tcp", "udp"}; })},
      {"listen not text", {}, {.listen = "tcp" + bad_utf8}, Settings{}},
      {"flags and values",
       {"--memory", "--daemon", "--phc", "$argon2id$v=19$m=8,t=1,p=1$", "--log", "l.txt"},
       {},
       with([](Settings& s) {
         s.memory = s.daemon = true;
         s.phc = "$argon2id$v=19$m=8,t=1,p=1$";
         s.log_file = "l.txt";
       })},
      {"disable", {"--disable", "GET, " + kMark + kMark + "LIST,"}, {},
       with([&](Settings& s) { s.disabled = {kMark + "GET", kMark + "LIST", kMark}; })},
      {"token option over env", {"--ring0-bootstrap-token", "opt"},
       {.ring0_bootstrap_token = "env"},
       with([](Settings& s) { s.ring0_bootstrap_token = "opt"; })},
      {"token from env", {}, {.ring0_bootstrap_token = "env"},
       with([](Settings& s) { s.ring0_bootstrap_token = "env"; })},
      {"empty env token is unset", {}, {.ring0_bootstrap_token = ""}, Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cl = parse_command_line(c.args, c.env);
    ASSERT_EQ(cl.action, Action::Run) << cl.error;
    // Only these eight fields are compared; other Settings members are not checked here.
    const Settings& s = cl.settings;
    EXPECT_EQ(s.repo_dir, c.expected.repo_dir);
    EXPECT_EQ(s.bind_specs, c.expected.bind_specs);
    EXPECT_EQ(s.phc, c.expected.phc);
    EXPECT_EQ(s.memory, c.expected.memory);
    EXPECT_EQ(s.daemon, c.expected.daemon);
    EXPECT_EQ(s.disabled, c.expected.disabled);
    EXPECT_EQ(s.log_file, c.expected.log_file);
    EXPECT_EQ(s.ring0_bootstrap_token, c.expected.ring0_bootstrap_token);
  }
}

// The variable must be plain decimal digits from 1 to 1000000. A sign, a space, a suffix, 0, an
// out-of-range value or an overflowing value is refused with one message. Unset or empty gives
// kDefaultQuibMaxHandshakes.
TEST(DaemonCommandLine, QuibHandshakeLimit) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::size_t> limit;  // absent: refused
  };
  const Case cases[] = {
      {std::nullopt, kDefaultQuibMaxHandshakes},
      {"", kDefaultQuibMaxHandshakes},
      {"1", 1},
      {"64", 64},
      {"1000000", 1000000},
      {"0", std::nullopt},
      {"1000001", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5k", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const auto cl = parse_command_line({}, {.quib_max_handshakes = c.env});
    if (c.limit) {
      ASSERT_EQ(cl.action, Action::Run) << cl.error;
      EXPECT_EQ(cl.settings.quib_max_handshakes, *c.limit);
    } else {
      ASSERT_EQ(cl.action, Action::Invalid);
      EXPECT_EQ(cl.error, "invalid VUSKD_QUIB_MAX_HANDSHAKES: \"" + *c.env +
                              "\" (expected a whole number from 1 to 1000000)");
    }
  }
}

// Defaults are a budget of 256 << 20 bytes and a 30 s first-request time-out, and 0 is accepted
// for the time-out. A suffixed budget or a negative time-out is refused, with the text quoted in
// single quotes.
TEST(DaemonCommandLine, IntakeSettingsFromTheEnvironment) {
  struct Case {
    std::string name;
    Environment env;
    std::uint64_t budget;
    long timeout_s;
    std::string error;  // Invalid when not empty
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 256ull << 20, 30, ""},
      {"empty is unset", {.request_budget = "", .first_request_timeout = ""}, 256ull << 20, 30, ""},
      {"set", {.request_budget = "1048576", .first_request_timeout = "2"}, 1048576, 2, ""},
      {"no time-out", {.first_request_timeout = "0"}, 256ull << 20, 0, ""},
      {"bad budget", {.request_budget = "1M"}, 0, 0, "invalid VUSKD_REQUEST_BUDGET: '1M'"},
      {"bad time-out", {.first_request_timeout = "-1"}, 0, 0,
       "invalid VUSKD_FIRST_REQUEST_TIMEOUT: '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cl = parse_command_line({}, c.env);
    if (!c.error.empty()) {
      EXPECT_EQ(cl.action, Action::Invalid);
      EXPECT_EQ(cl.error, c.error);
      continue;
    }
    ASSERT_EQ(cl.action, Action::Run) << cl.error;
    EXPECT_EQ(cl.settings.request_budget, c.budget);
    EXPECT_EQ(cl.settings.first_request_timeout.count(), c.timeout_s);
  }
}

// Items are split on commas, trimmed of spaces and tabs, and given kMark; the std::set removes
// duplicates. An empty item, from a trailing comma or an empty value, adds kMark alone.
TEST(DisabledCommands, Table) {
  struct Case {
    std::string value;
    std::set<std::string> words;
  };
  const std::vector<Case> cases = {
      {"GET, " + kMark + kMark + "LIST,", {kMark + "GET", kMark + "LIST", kMark}},
      {"get", {kMark + "get"}},
      {"", {kMark}},
      {" \t" + kMark + "STORE ", {kMark + "STORE"}},
      {"A,A", {kMark + "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_disabled_commands(c.value), c.words);
  }
}

// The argument after --ring0-bootstrap-token is redacted even when it looks like an option, and so
// is the text after "=". Any argument following one spelled as that option is redacted, even when
// the option text itself is --log's value. Arguments are shown as quoted, escaped strings, and the
// secret never appears in the message.
TEST(StartupArgs, TokenIsRedacted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", {"vuskd", "--path", "a b"}, R"(["vuskd", "--path", "a b"])"},
      {"token as next argument", {"vuskd", "--ring0-bootstrap-token", "s3cret", "--daemon"},
       R"(["vuskd", "--ring0-bootstrap-token", "<redacted>", "--daemon"])"},
      {"token after =", {"vuskd", "--ring0-bootstrap-token=s3cret"},
       R"(["vuskd", "--ring0-bootstrap-token=<redacted>"])"},
      {"token that looks like an option", {"vuskd", "--ring0-bootstrap-token", "--help"},
       R"(["vuskd", "--ring0-bootstrap-token", "<redacted>"])"},
      {"token option as another option's value",
       {"vuskd", "--log", "--ring0-bootstrap-token", "--ring0-bootstrap-token", "s3cret"},
       R"(["vuskd", "--log", "--ring0-bootstrap-token", "<redacted>", "<redacted>"])"},
      {"escapes", {"vuskd", "--log", "x\"\n"}, R"(["vuskd", "--log", "x\"\n"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = startup_args_message(c.args);
    EXPECT_EQ(message, "VUSK daemon starting with args: " + c.message);
    EXPECT_EQ(message.find("s3cret"), std::string::npos);
  }
}

TEST(Manual, Lookup) {
  std::vector<ManualPage> pages;
  std::vector<std::string> texts;
  // reserve(8) keeps texts from reallocating while the eight pages are added.
  texts.reserve(8);
  for (const auto name : manual_file_names()) {
    texts.push_back("# page " + std::string(name) + "\n");
    // The first three characters of each file name, such as "022", serve as the page key.
    pages.push_back({name.substr(0, 3), name, texts.back()});
  }
  ASSERT_EQ(pages.size(), 8u);
  struct Case {
    std::string query;
    std::string file_name;  // empty: not found
  };
  // A query matching a key exactly, or else the first page whose file name contains it
  // (case-sensitive), selects that page. So "0", "-", ".md" and "" all find 010-PACKETS.md,
  // "RING2" finds 060-RING2.md, and "ring2" finds nothing.
  const std::vector<Case> cases = {
      {"022", "022-FILESYSTEM-STORAGE.md"}, {"RING2", "060-RING2.md"}, {"050", "050-RING1.md"},
      {"0", "010-PACKETS.md"},  {".md", "010-PACKETS.md"},  {"-", "010-PACKETS.md"},
      {"", "010-PACKETS.md"},   {"CONVENTIONS.md", "070-CONVENTIONS.md"},
      {"ring2", ""},            {"xyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto shown = manual_output(pages, c.query);
    // A miss still exits 0, leaving stdout empty and listing every key with its file on stderr.
    EXPECT_EQ(shown.status, 0);
    if (!c.file_name.empty()) {
      EXPECT_EQ(shown.out, "=== " + c.file_name + " ===\n# page " + c.file_name + "\n");
      EXPECT_EQ(shown.err, "");
    } else {
      EXPECT_EQ(shown.out, "");
      EXPECT_EQ(shown.err,
                "Man page not found: " + c.query +
                    "\nAvailable pages:\n  010 (010-PACKETS.md)\n  020 (020-URC.md)\n"
                    "  022 (022-FILESYSTEM-STORAGE.md)\n  030 (030-BASIC-COMMANDS.md)\n"
                    "  040 (040-ACCESS-CONTROL.md)\n  050 (050-RING1.md)\n  060 (060-RING2.md)\n"
                    "  070 (070-CONVENTIONS.md)\n");
    }
  }
}

}  // namespace
}  // namespace vusk::vuskd::utils::cli
