/*
 * Checks parse_command_line by turning each result into a short word through describe and
 * comparing it to a table. It then checks that repeated options replace earlier ones, the shape of
 * the usage texts, and signing-key validation. The table also fixes the order of the checks: help
 * requests win over other errors, chunk limits are checked before the target and key rules, and
 * the threshold is checked before the size.
 */
#include "vusk/tolvd/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // "help:get", "get:<target>", "serve", or the error
};

// Help is recognised by comparing its text with the three usage texts. Help with any other text
// reads as "help:?", and any result that is neither help nor GetArgs reads as "serve".
std::string describe(const Result<Command>& r) {
  if (!r) return r.error().message();
  if (const auto* help = std::get_if<HelpText>(&*r)) {
    if (help->text == get_usage()) return "help:get";
    if (help->text == serve_usage()) return "help:serve";
    return help->text == general_usage() ? "help:general" : "help:?";
  }
  if (const auto* get = std::get_if<GetArgs>(&*r)) return "get:" + get->target;
  return "serve";
}

TEST(CommandLine, Cases) {
  // A help flag is honoured after an unknown argument ("serve bogus -h") and even where a value is
  // expected ("--user-agent -h"). The chunk size may be 1 to 33554432. The timeout takes an
  // optional '+' but no '-' and must fit in 64 bits. An empty target is accepted, but the
  // --name=value form is not.
  const std::vector<Case> cases = {
      {"nothing", {}, "help:general"},
      {"dash_h", {"-h"}, "help:general"},
      {"help", {"--help"}, "help:general"},
      {"get_help_late", {"get", "--key", "x", "--help"}, "help:get"},
      {"get_help_as_value", {"get", "--user-agent", "-h"}, "help:get"},
      {"serve_help", {"serve", "bogus", "-h"}, "help:serve"},
      {"unknown_mode", {"fetch"}, "unknown mode: fetch"},
      {"two_targets", {"get", "--no-seal", "a", "b"}, "get mode requires exactly one target"},
      {"no_target", {"get", "--no-seal"}, "get mode requires exactly one target"},
      {"empty_target", {"get", "--no-seal", ""}, "get:"},
      {"o_last", {"get", "x", "-o"}, "--output requires a value"},
      {"key_last", {"get", "x", "--key"}, "--key requires a value"},
      {"bind_in_get", {"get", "--bind", "1"}, "unknown option: --bind"},
      {"dash_alone", {"get", "-"}, "unknown option: -"},
      {"serve_positional", {"serve", "--key", "k", "extra"}, "unknown option: extra"},
      {"serve_repo", {"serve", "--repo", "x"}, "unknown option: --repo"},
      {"chunk_size_zero", {"get", "--no-seal", "x", "--chunk-size", "0"},
       "--chunk-size must be > 0"},
      {"chunk_size_over", {"get", "--no-seal", "x", "--chunk-size", "33554433"},
       "--chunk-size must be <= 33554432"},
      {"chunk_size_max", {"get", "--no-seal", "x", "--chunk-size", "33554432"}, "get:x"},
      {"threshold_zero", {"get", "--no-seal", "x", "--chunk-threshold", "0", "--chunk-size", "0"},
       "--chunk-threshold must be > 0"},
      {"threshold_bad", {"get", "--chunk-threshold", "1k"}, "invalid --chunk-threshold value: 1k"},
      {"size_bad", {"get", "--chunk-size", ""}, "invalid --chunk-size value: "},
      {"timeout_plus", {"get", "--no-seal", "x", "--timeout", "+5"}, "get:x"},
      {"timeout_minus", {"get", "--timeout", "-5"}, "invalid --timeout value: -5"},
      {"timeout_lone_plus", {"get", "--timeout", "+"}, "invalid --timeout value: +"},
      {"timeout_overflow", {"get", "--timeout", "18446744073709551616"},
       "invalid --timeout value: 18446744073709551616"},
      {"chunk_checks_before_target", {"get", "--chunk-size", "0"}, "--chunk-size must be > 0"},
      {"no_key", {"get", "x"}, "get mode requires --key unless --no-seal"},
      {"key_given", {"get", "x", "--key", "k"}, "get:x"},
      {"serve_no_key", {"serve"}, "serve mode requires --key"},
      {"serve_chunk_first", {"serve", "--chunk-threshold", "0"}, "--chunk-threshold must be > 0"},
      {"serve_ok", {"serve", "--key", "k", "--bind", "0", "--name", "n", "--follow"}, "serve"},
      {"equals_form", {"get", "--timeout=5"}, "unknown option: --timeout=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_command_line(c.args)), c.expected) << c.name;
}

// -o and --output are one option, and a repeated option keeps its last value.
TEST(CommandLine, LaterOptionReplacesEarlier) {
  const auto r = parse_command_line({"get", "--timeout", "1", "--timeout", "7", "-o", "a",
                                     "--output", "b", "--no-seal", "t"});
  ASSERT_TRUE(r);
  const auto& get = std::get<GetArgs>(*r);
  EXPECT_EQ(get.fetch.timeout_seconds, 7u);
  EXPECT_EQ(get.output, "b");
}

// The literal is split before "EXCHANGE" because a hex escape would otherwise swallow the hex
// digit 'E' that follows it.
TEST(CommandLine, UsageTexts) {
  EXPECT_EQ(general_usage(),
            "Usage:\n  tolvd get [OPTIONS] <target>\n  tolvd serve [OPTIONS]\n\nModes:\n"
            "  get    Fetch HTTP content and output VUSK packet bytes\n"
            "  serve  Run TCP daemon for \xF0\x9F\x96\xA7GET/\xF0\x9F\x96\xA7" "EXCHANGE requests\n\n"
            "Run 'tolvd <mode> --help' for mode-specific options.");
  // Thirteen and eleven newlines mean fourteen and twelve lines. The serve text ends on its last
  // option with no trailing newline.
  EXPECT_EQ(std::count(get_usage().begin(), get_usage().end(), '\n'), 13);
  EXPECT_EQ(std::count(serve_usage().begin(), serve_usage().end(), '\n'), 11);
  EXPECT_EQ(serve_usage().substr(serve_usage().rfind('\n') + 1),
            "  --no-chunk                 Disable chunk manifests");
}

TEST(CommandLine, SigningKeys) {
  const std::string key = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  // A key made by encoding fresh key bytes with type '&' validates, and its verification key
  // carries the type prefix "V.".
  EXPECT_TRUE(validate_signing_key(key));
  const auto vkey = verification_key_from_signing_key(key);
  ASSERT_TRUE(vkey);
  EXPECT_EQ(vkey->substr(0, 2), "V.");
  std::string as_v = key;
  // Changing only the type character gives the shape error, not a decode error.
  as_v[0] = 'V';
  EXPECT_EQ(validate_signing_key(as_v).error().message(), "--key must be &.<32-byte>.H3");
  const auto bad = validate_signing_key("secret-ish");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().substr(0, 14), "invalid --key:");
  // The error for bad key text must not echo that text.
  EXPECT_FALSE(bad.error().mentions("secret-ish"));
  // Zero is not a signing key.
  const std::string zero = vsb3::t_b64a_h3_encode('&', Bytes32{});
  EXPECT_EQ(verification_key_from_signing_key(zero).error().message().substr(0, 12), "derive vkey:");
}

}  // namespace
}  // namespace vusk::tolvd
