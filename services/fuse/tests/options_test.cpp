/*
 * Checks parse_command_line, which turns an argument list plus a FuseEnvironment into either a
 * config with a help flag or an error with a fixed message. A table covers help requests, options
 * missing their value, unknown words and the requirement for a home and a mount. A second test
 * shows that flags override the environment, that a repeated option keeps its last value, and what
 * the defaults are when the flags are absent. The last test pins the usage text exactly, so any
 * change to its wording or spacing must be made here too.
 */
#include "vusk/fuse/options.hpp"

#include <gtest/gtest.h>

namespace vusk::fuse {
namespace {

// `env` default-constructs to no home and no signer; `help` is compared only when the parse is
// expected to succeed.
struct Case {
  const char* name;
  std::vector<std::string> args;
  FuseEnvironment env;
  std::string error;  // empty: parses
  bool help = false;
};

TEST(FuseOptions, Table) {
  // The table shows these rules: -h or --help wins wherever it stands, even after an unknown
  // option or in a value's place; a value option takes the next word even when it looks like a
  // flag; the --opt=value form is never accepted; the values of --signer and --seal-with are
  // replaced by <redacted> in the error; and an empty VUSK_HOME counts as unset.
  const Case cases[] = {
      {"help anywhere", {"--bogus", "-h"}, {}, "", true},
      {"help as a value", {"--home", "--help"}, {}, "", true},
      {"home last", {"--mount", "/m", "--home"}, {}, "--home requires a value"},
      {"signer last", {"--signer"}, {}, "--signer requires a value"},
      {"root last", {"--root"}, {}, "--root requires a value"},
      {"mount last", {"--mount"}, {}, "--mount requires a value"},
      {"seal-with last", {"--seal-with"}, {}, "--seal-with requires a value"},
      {"positional", {"--home", "h", "/m"}, {}, "unknown option: /m"},
      {"equals form is unknown", {"--home=h"}, {}, "unknown option: --home=h"},
      {"signer value never shown", {"--signer=ring1:alice|pw"}, {}, "unknown option: --signer=<redacted>"},
      {"seal key never shown", {"--seal-with=&.k"}, {}, "unknown option: --seal-with=<redacted>"},
      {"no home", {"--mount", "/m"}, {}, "--home required (or set VUSK_HOME)"},
      {"empty VUSK_HOME", {"--mount", "/m"}, {std::string(), {}}, "--home required (or set VUSK_HOME)"},
      {"no mount", {"--home", "h"}, {}, "--mount required"},
      {"home takes the next word", {"--home", "--rw", "--mount", "/m"}, {}, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_command_line(c.args, c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // A help request still parses successfully, so the flag is read from the value and is not an
      // error.
      EXPECT_EQ(r->help, c.help) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(FuseOptions, ValuesAndEnvironment) {
  // --root appears twice, and the expected root "//g/a" shows that the later value replaces the
  // earlier one.
  const std::vector<std::string> args{"--home", "h2", "--rw", "--root", "//g", "--mount", "/m",
                                      "--seal-with", "&.k", "--no-nested-chunk-manifests",
                                      "--root", "//g/a"};
  // The environment's first field is the home and its second the signer: the --home flag beats
  // "h1", while the signer, absent from the flags, comes from the environment.
  auto r = parse_command_line(args, FuseEnvironment{"h1", "ring1:x"});
  ASSERT_TRUE(r);
  const InProcessRuntimeConfig& c = r->config;
  EXPECT_EQ(c.home, "h2");
  EXPECT_EQ(c.signer, "ring1:x");
  EXPECT_EQ(c.root, "//g/a");
  EXPECT_EQ(c.mount, "/m");
  EXPECT_EQ(c.seal_with, "&.k");
  EXPECT_TRUE(c.rw);
  EXPECT_FALSE(c.allow_nested_manifests);

  // With only --mount given, the home comes from the environment and the other fields take their
  // defaults: signer "anyone", root "//", read-only, no seal mode, and nested manifests allowed.
  auto d = parse_command_line(std::vector<std::string>{"--mount", "/m"}, FuseEnvironment{"h", {}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config.home, "h");
  EXPECT_EQ(d->config.signer, "anyone");
  EXPECT_EQ(d->config.root, "//");
  EXPECT_FALSE(d->config.rw);
  EXPECT_FALSE(d->config.seal_with);
  EXPECT_TRUE(d->config.allow_nested_manifests);
}

// The option column is padded to a fixed width, except for the long --no-nested-chunk-manifests
// line, which overruns it.
TEST(FuseOptions, UsageText) {
  EXPECT_EQ(usage_text(),
            "Usage: vusk-fuse [OPTIONS]\n\nOptions:\n"
            "  --home <addr>         Repository address (or VUSK_HOME)\n"
            "  --signer <signer>     Authentication (or VUSK_SIGNER, default: anyone)\n"
            "  --root <coordinate>   Root coordinate (default: //)\n"
            "  --mount <path>        Mount point (required)\n"
            "  --rw                  Enable write support\n"
            "  --seal-with <mode>    Seal mode for writes\n"
            "  --no-nested-chunk-manifests  Deny nested chunk manifests for very large files\n"
            "  -h, --help            Show this help\n");
}

}  // namespace
}  // namespace vusk::fuse
