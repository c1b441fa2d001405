#pragma once
// The command line of vusk_fuse: its settings, the usage text and the walk
// over the arguments. Pure: the environment comes in as values.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::fuse {

// The settings of one run.
struct InProcessRuntimeConfig {
  std::string home;              // VUSK_HOME, then --home; empty: no home
  std::string signer = "anyone"; // VUSK_SIGNER, then --signer
  std::string root = "//";
  std::string mount;
  std::optional<std::string> seal_with;
  bool rw = false;
  bool allow_nested_manifests = true;
};

// VUSK_HOME and VUSK_SIGNER as found; absent when unset or not UTF-8.
struct FuseEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> signer;
};

// Reads VUSK_HOME and VUSK_SIGNER from the process environment.
FuseEnvironment read_fuse_environment();

// The usage text, each line ending in a line feed.
std::string usage_text();

// The outcome of the command line: a configuration to run, or the usage
// asked for with -h or --help (anywhere, even as another option's value).
struct CommandLine {
  bool help = false;
  InProcessRuntimeConfig config;
};

// Walks `args` (the program name excluded). Failures, in check order:
// "-h"/"--help" anywhere wins; "--home requires a value" (and --signer,
// --root, --mount, --seal-with) for a value option given last; "unknown
// option: {}" for any other argument; "--home required (or set
// VUSK_HOME)"; "--mount required". No value of --signer or --seal-with
// ever enters a message ("--signer=..." shows as "--signer=<redacted>").
Result<CommandLine> parse_command_line(std::span<const std::string> args,
                                       const FuseEnvironment& env);

}  // namespace vusk::fuse
