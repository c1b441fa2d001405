#pragma once
// The settings of one `vusk` run, read once from the environment:
//   VUSK_HOME    the home repository target (default quib+127.0.0.1:4776)
//   VUSK_SIGNER  the default signer text, exactly as set (empty counts)
//   VUSK_CONFIG  the configuration directory, holding the key store
// A value that is not valid UTF-8 counts as unset.

#include <optional>
#include <string>
#include <variant>

#include "vusk/cli/programs.hpp"
#include "vusk/client/target_spec.hpp"

namespace vusk::cli {

// No value (the default applies), a target, or the parse error's text.
struct NoTarget {};
using HomeTarget = std::variant<NoTarget, client::ViaSpec, std::string>;

// VUSK_HOME trimmed. A value beginning "tcp+", "quib+", "ws+", "udp+",
// "auto+" or "unix+", or any other holding ":" (but not beginning
// "path:"), is parsed; anything else (empty, blanks, a bare host name)
// leaves the default.
HomeTarget target_from_env(const EnvLookup& env);

// The parse error's text when VUSK_HOME is set and does not parse.
std::optional<std::string> validate_env(const EnvLookup& env);

client::ViaSpec default_home_target();

struct Config {
  client::ViaSpec target{client::ViaSpec::Network{}};
  std::optional<std::string> signer;
  std::string config_dir;

  // After validate_env has passed: a VUSK_HOME that does not parse gives
  // the default here rather than stopping the program.
  static Config from_env(const EnvLookup& env);
};

}  // namespace vusk::cli
