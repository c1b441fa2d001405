/*
 * Tests the option parser: the value forms it accepts, its refusal texts, and required options.
 * Each parse builds a new set from example_set, so no state carries between cases. A match can be
 * looked up by its short or its long name.
 */
#include "vusk/common/options.hpp"

#include <gtest/gtest.h>

namespace vusk {
namespace {

OptionSet example_set() {
  OptionSet set;
  set.optopt("f", "file", "Read data from file", "FILE")
      .optmulti("H", "header", "Add custom header", "HEADER")
      .optflag("S", "stream", "Output in trailer format")
      .optopt("", "max-size", "Max data size for streaming", "SIZE")
      .optflag("h", "help", "Show help");
  return set;
}

Result<Matches> parse(std::vector<std::string> args) { return example_set().parse(args); }

TEST(Options, AcceptsEveryValueForm) {
  // Covers a separate value, --name=value, a value attached to a short name and clustered flags.
  // After "--" every argument is free, and a lone "-" is free too.
  auto m = parse({"-f", "a", "--header=X: 1", "free1", "-HY: 2", "--header", "Z: 3", "-Sh",
                  "--max-size", "-5", "-", "--", "-f", "--bogus"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->opt_str("file"), "a");
  EXPECT_EQ(m->opt_str("f"), "a");
  EXPECT_EQ(m->opt_strs("H"), (std::vector<std::string>{"X: 1", "Y: 2", "Z: 3"}));
  EXPECT_TRUE(m->opt_present("stream"));
  EXPECT_TRUE(m->opt_present("h"));
  EXPECT_EQ(m->opt_str("max-size"), "-5");  // a value may look like an option
  // Free arguments keep their order, whether they come before or after "--".
  EXPECT_EQ(m->free(), (std::vector<std::string>{"free1", "-", "-f", "--bogus"}));
  EXPECT_FALSE(m->opt_present("unknown-name"));
}

TEST(Options, RefusalTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A single-value option refuses a second use even under its other name, a flag refuses a repeat,
  // and a flag refuses a value.
  const Case cases[] = {
      {{"--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--bogus=1"}, "Unrecognized option: 'bogus'"},
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-Sx"}, "Unrecognized option: 'x'"},
      {{"-f"}, "Argument to option 'f' missing"},
      {{"--file"}, "Argument to option 'file' missing"},
      {{"-f", "a", "--file", "b"}, "Option 'file' given more than once"},
      {{"-S", "-S"}, "Option 'stream' given more than once"},
      {{"--stream=yes"}, "Option 'stream' does not take an argument"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.args);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(Options, RequiredOptionsAndOneLetterLongNames) {
  OptionSet set;
  // A missing required option is an error that names its long name.
  set.add({"k", "key", "KEY", "Signing key", HasArg::Yes, Occur::Required});
  auto missing = set.parse(std::vector<std::string>{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Required option 'key' missing");
  auto m = set.parse(std::vector<std::string>{"--k=v"});  // "--k" names the short option
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opt_str("key"), "v");
}

}  // namespace
}  // namespace vusk
