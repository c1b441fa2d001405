#pragma once
// The bridge's command line: two modes, hand-read options, the usage texts
// and the checks of chunk settings and signing keys. Pure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/tolvd/limits.hpp"

namespace vusk::tolvd {

// Fetch settings shared by both modes.
struct FetchOptions {
  bool follow = false;
  std::optional<std::string> user_agent;
  std::optional<std::uint64_t> timeout_seconds;  // none: no overall limit
  std::uint64_t chunk_threshold = kDefaultChunkThreshold;
  std::uint64_t chunk_size = kDefaultChunkSize;
  bool no_chunk = false;
};

struct GetArgs {
  std::string target;
  std::optional<std::string> key;
  bool insecure = false;
  std::optional<std::string> repo;
  std::optional<std::string> output;
  bool no_seal = false;
  FetchOptions fetch;
};

struct ServeArgs {
  std::string bind = "127.0.0.1:4777";
  std::string key;
  std::string name = "tolv-bridged";
  FetchOptions fetch;
  // A connection that has not sent a whole request head within this is
  // closed. Set from the environment, not the command line.
  std::chrono::milliseconds head_timeout{30000};
};

// What the command line asks for: a help text to print (status 0), or a
// mode to run.
struct HelpText {
  std::string text;
};
using Command = std::variant<HelpText, GetArgs, ServeArgs>;

std::string_view general_usage();
std::string_view get_usage();
std::string_view serve_usage();

// `args` without the program name. Errors are the command-line errors that
// are printed with the usage text after them.
Result<Command> parse_command_line(const std::vector<std::string>& args);

// "--chunk-threshold must be > 0", "--chunk-size must be > 0",
// "--chunk-size must be <= {kMaxChunkSize}".
Result<void> validate_chunk_args(std::uint64_t threshold, std::uint64_t chunk_size);

// "invalid --key: {}" (the decoder's text), "--key must be &.<32-byte>.H3".
Result<void> validate_signing_key(std::string_view key);
// The same checks, then "derive vkey: {}"; gives the "V." text.
Result<std::string> verification_key_from_signing_key(std::string_view key);

}  // namespace vusk::tolvd
