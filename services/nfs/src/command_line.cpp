/*
 * Turns the argument list and environment into an InProcessRuntimeConfig, or into a help or error
 * outcome. VUSK_HOME and VUSK_SIGNER are read first, so the matching flags override them. A home
 * address must end up set from one source or the other. mount_hint derives a ready-made mount
 * command from a bind address.
 */
#include <fmt/format.h>

#include "vusk/common/utf8.hpp"
#include "vusk/nfs/embedded.hpp"

namespace vusk::nfs {

std::string_view usage_text() {
  return "Usage: vusk-nfs [OPTIONS]\n"
         "\n"
         "Options:\n"
         "  --home <addr>         Repository address (or VUSK_HOME)\n"
         "  --signer <signer>     Authentication (or VUSK_SIGNER, default: anyone)\n"
         "  --root <coordinate>   Root coordinate (default: //)\n"
         "  --bind <[host:]port>  Bind address (default: 127.0.0.1:2049)\n"
         "  --rw                  Enable write support\n"
         "  --seal-with <mode>    Seal mode for writes\n"
         "  --no-nested-chunk-manifests  Deny nested chunk manifests for very large files\n"
         "  -h, --help            Show this help\n";
}

std::string mount_hint(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  return fmt::format("mount: mount -t nfs -o port={},mountport={},nfsvers=3,tcp,nolock {}:/ /mnt/vusk",
                     port, port, host);
}

CommandLine parse_command_line(const std::vector<std::string>& args,
                               const std::function<std::optional<std::string>(const char*)>& env) {
  CommandLine out;
  // Help is checked over every argument before anything else. An argument list such as "--home -h"
  // therefore asks for help rather than setting home to "-h".
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      out.outcome = CommandLine::Outcome::Help;
      return out;
    }
  }
  InProcessRuntimeConfig& c = out.config;
  if (auto home = env("VUSK_HOME")) c.home = *home;
  if (auto signer = env("VUSK_SIGNER")) c.signer = *signer;
  // Records the error and returns a copy of the outcome, so parsing stops at the first error.
  auto fail = [&](std::string text) {
    out.outcome = CommandLine::Outcome::Error;
    out.error = std::move(text);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = nullptr;
    if (a == "--home") target = &c.home;
    else if (a == "--signer") target = &c.signer;
    else if (a == "--root") target = &c.root;
    // A value option takes the next argument as it stands, even when that argument starts with
    // "--". A value option given as the last argument is an error.
    if (target != nullptr || a == "--bind" || a == "--seal-with") {
      if (i + 1 == args.size()) return fail(fmt::format("{} requires a value", a));
      const std::string& value = args[++i];
      if (target != nullptr) *target = value;
      else if (a == "--seal-with") c.seal_with = value;
      else c.bind = value.find(':') != std::string::npos ? value : "127.0.0.1:" + value;
    } else if (a == "--rw") {
      c.rw = true;
    } else if (a == "--no-nested-chunk-manifests") {
      c.allow_nested = false;
    } else {
      return fail(fmt::format("unknown option: {}", a));
    }
  }
  // Checked only after all flags are read, so either the environment or --home can satisfy it.
  if (c.home.empty()) return fail("--home required (or set VUSK_HOME)");
  return out;
}

}  // namespace vusk::nfs
