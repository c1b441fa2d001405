/*
 * Reads the client configuration through an environment lookup: the home target from VUSK_HOME,
 * the signer text from VUSK_SIGNER, and a configuration directory. target_from_env has three
 * outcomes: no target, a parsed spec, or an error message. validate_env surfaces only the message,
 * while from_env falls back to the default target for both non-spec outcomes.
 */
#include "vusk/cli/config.hpp"

#include <array>
#include <string_view>

#include "vusk/common/white_space.hpp"

namespace vusk::cli {

client::ViaSpec default_home_target() {
  return client::ViaSpec{client::ViaSpec::Network{"127.0.0.1", 4776, client::ViaScheme::Quib}};
}

HomeTarget target_from_env(const EnvLookup& env) {
  const auto value = env("VUSK_HOME");
  if (!value) return NoTarget{};
  const std::string_view trimmed = trim_white_space(*value);
  constexpr std::array<std::string_view, 6> kSchemes = {"tcp+", "quib+", "ws+",
                                                         "udp+", "auto+", "unix+"};
  bool parse = false;
  for (auto scheme : kSchemes) parse = parse || trimmed.starts_with(scheme);
  // A value without a known scheme is parsed only if it has a colon and is not a path: form. For
  // example, "localhost" yields no target and so the default, while "host:9000" is parsed.
  if (!parse) {
    if (trimmed.find(':') == std::string_view::npos || trimmed.starts_with("path:")) {
      return NoTarget{};
    }
  }
  auto spec = client::parse_via(trimmed);
  if (!spec) {
    // The error names the value as it was set.
    client::ParseTargetSpecError error = spec.error();
    error.input = std::string(trimmed);
    return error.to_string();
  }
  return std::move(spec).value();
}

std::optional<std::string> validate_env(const EnvLookup& env) {
  HomeTarget target = target_from_env(env);
  if (auto* text = std::get_if<std::string>(&target)) return *text;
  return std::nullopt;
}

Config Config::from_env(const EnvLookup& env) {
  Config config;
  HomeTarget target = target_from_env(env);
  if (auto* spec = std::get_if<client::ViaSpec>(&target)) {
    config.target = *spec;
  } else {
    config.target = default_home_target();
  }
  config.signer = env("VUSK_SIGNER");
  // VUSK_CONFIG is taken as given, but a relative XDG_CONFIG_HOME or HOME value is skipped.
  if (auto dir = env("VUSK_CONFIG")) {
    config.config_dir = *dir;
  } else if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    config.config_dir = *xdg + "/vusk";
  } else if (auto home = env("HOME"); home && home->starts_with('/')) {
    config.config_dir = *home + "/.config/vusk";
  } else {
    config.config_dir = "./vusk";
  }
  return config;
}

}  // namespace vusk::cli
