#pragma once
// The entries of the offline packet tools `pktmake` and `pktcheck`: the
// whole program after process set-up, on injected streams and environment,
// returning the exit status. bin/ holds the thin main functions.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/cli/std_io.hpp"
#include "vusk/common/error.hpp"

namespace vusk::cli {

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> process_env(std::string_view name);

// `pktmake`: help, version, pass-through of an existing packet file, or one
// Blob, Plex or Seal built from a file or standard input. `args` excludes
// the program name. Exit status 0 or 1; failures go to io.err as the error
// report ("Error: ..."), except "Unknown mode: {}", which is followed by the
// help on io.out.
int pktmake_main(std::span<const std::string> args, StdIo& io, const EnvLookup& env,
                 std::string_view version_text);

// `pktcheck`: pktcheck::run, then on failure the line "pktcheck: " with the
// error and its causes joined by ": " on io.err.
int pktcheck_main(std::span<const std::string> args, StdIo& io, std::string_view version_text);

// A program's main: process set-up (SIGPIPE ignored, closed standard
// descriptors reopened on /dev/null), then `entry` with the arguments after
// the program name and the process's standard streams. Returns the exit status.
using ProgramEntry = std::function<int(std::span<const std::string> args, StdIo& io)>;
int run_program(int argc, char** argv, const ProgramEntry& entry);

// 6 when the outermost message of a pktcheck failure contains "mismatch",
// "Invalid" or "parse" (invalid input), else 1.
int pktcheck_exit_status(const Error& error);

}  // namespace vusk::cli
