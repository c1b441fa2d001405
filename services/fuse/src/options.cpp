/*
 * Collects settings from the environment and the command line into a CommandLine. Environment
 * values are used only when they are valid UTF-8, and they act as defaults that --home and
 * --signer override. parse_command_line first scans for a help flag, so -h anywhere wins even over
 * bad options; it then walks the arguments, and each option that takes a value consumes the next
 * argument. A home and a mount point are required once parsing ends.
 */
#include "vusk/fuse/options.hpp"

#include <cstdlib>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::fuse {
namespace {

std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is unset or not valid UTF-8 is treated as absent.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

FuseEnvironment read_fuse_environment() {
  return FuseEnvironment{text_variable("VUSK_HOME"), text_variable("VUSK_SIGNER")};
}

std::string usage_text() {
  return "Usage: vusk-fuse [OPTIONS]\n"
         "\n"
         "Options:\n"
         "  --home <addr>         Repository address (or VUSK_HOME)\n"
         "  --signer <signer>     Authentication (or VUSK_SIGNER, default: anyone)\n"
         "  --root <coordinate>   Root coordinate (default: //)\n"
         "  --mount <path>        Mount point (required)\n"
         "  --rw                  Enable write support\n"
         "  --seal-with <mode>    Seal mode for writes\n"
         "  --no-nested-chunk-manifests  Deny nested chunk manifests for very large files\n"
         "  -h, --help            Show this help\n";
}

Result<CommandLine> parse_command_line(std::span<const std::string> args,
                                       const FuseEnvironment& env) {
  CommandLine out;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
  }
  InProcessRuntimeConfig& c = out.config;
  if (env.home) c.home = *env.home;
  if (env.signer) c.signer = *env.signer;
  // A repeated option overwrites its earlier value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = nullptr;
    if (a == "--home") {
      target = &c.home;
    } else if (a == "--signer") {
      target = &c.signer;
    } else if (a == "--root") {
      target = &c.root;
    } else if (a == "--mount") {
      target = &c.mount;
    } else if (a == "--seal-with") {
      if (i + 1 == args.size()) return fail("--seal-with requires a value");
      c.seal_with = args[++i];
      continue;
    } else if (a == "--rw") {
      c.rw = true;
      continue;
    } else if (a == "--no-nested-chunk-manifests") {
      c.allow_nested_manifests = false;
      continue;
    } else {
      // "--signer=..." is no option here, but its value is a secret all the same.
      for (std::string_view secret : {"--signer=", "--seal-with="}) {
        if (a.starts_with(secret)) return fail("unknown option: {}<redacted>", secret);
      }
      return fail("unknown option: {}", a);
    }
    // The next argument is taken whatever it looks like. Example: "--home --mount x" sets home to
    // "--mount" and then fails on "x" as an unknown option.
    if (i + 1 == args.size()) return fail("{} requires a value", a);
    *target = args[++i];
  }
  // This check runs after every argument has been read, so VUSK_HOME alone satisfies it.
  if (c.home.empty()) return fail("--home required (or set VUSK_HOME)");
  if (c.mount.empty()) return fail("--mount required");
  return out;
}

}  // namespace vusk::fuse
