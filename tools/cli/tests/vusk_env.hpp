#pragma once
// How the tests run the built `vusk`: settings in a private directory, the
// home and the route root at a test daemon, ring0 as the signer.

#include <string>
#include <utility>
#include <vector>

#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::cli {

inline const std::string kRing0 = "ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token);

struct VuskSettings {
  std::string config_dir;
  std::string home;         // VUSK_HOME; empty leaves it unset
  std::string root_server;  // _VUSK_ROUTE_ROOT_SERVER; empty leaves it unset
  std::string root_key;     // _VUSK_ROUTE_ROOT_PUBKEY
};

// "NAME=value" in `changes` replaces NAME in `env`; a bare "NAME" unsets it.
inline std::vector<std::string> with_changes(std::vector<std::string> env,
                                             const std::vector<std::string>& changes) {
  for (const auto& e : changes) {
    const std::string name = e.substr(0, e.find('=')) + "=";
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    if (e.find('=') != std::string::npos) env.push_back(e);
  }
  return env;
}

// Runs VUSK_BINARY with the settings, then `changes` applied.
inline testsupport::Ran run_vusk(const VuskSettings& s, std::vector<std::string> args,
                                 const std::vector<std::string>& changes = {},
                                 std::string input = "") {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + s.config_dir,
                                  "VUSK_CONFIG=" + s.config_dir, "VUSK_SIGNER=" + kRing0};
  if (!s.home.empty()) env.push_back("VUSK_HOME=" + s.home);
  if (!s.root_server.empty()) {
    env.push_back("_VUSK_ROUTE_ROOT_SERVER=" + s.root_server);
    env.push_back("_VUSK_ROUTE_ROOT_PUBKEY=" + s.root_key);
  }
  testsupport::Spawn spawn;
  spawn.program = VUSK_BINARY;
  spawn.args = std::move(args);
  spawn.input = std::move(input);
  spawn.env = with_changes(std::move(env), changes);
  return testsupport::run(spawn);
}

}  // namespace vusk::cli
