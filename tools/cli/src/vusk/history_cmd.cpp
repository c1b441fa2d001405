// vusk history: the version timeline of one coordinate in the home
// repository, learnt from LIST replies level by level (no packet fetched).

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kHistoryHelp =
    "Show version timeline for a coordinate\n\n"
    "Usage: vusk history [OPTIONS] <coordinate>\n\n"
    "Coordinate formats:\n"
    "  //g/a/loc         All plex and seal versions\n"
    "  //g/a/loc/|/seal/ All seals\n\n"
    "Options:\n"
    "  --signer <s>     Override signer\n\n"
    "Output: TAI type hash [signer] (sorted oldest first)\n";

struct VersionEntry {
  std::string tai;
  std::string hash;
  std::optional<std::string> signer;  // a seal's key; none for a plex
  std::string_view kind;
};

std::string without_trailing(std::string text, std::string_view tail) {
  while (!tail.empty() && text.ends_with(tail)) text.resize(text.size() - tail.size());
  return text;
}

// The lines of a LIST reply: split at LF, a CR before it dropped, no empty
// piece after a final LF; empty lines in between are kept.
std::vector<std::string> reply_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

class Walk {
 public:
  explicit Walk(CmdContext& context) : context_(context) {}

  // The children of a prefix; a level the repository does not have is empty.
  CliResult<std::vector<std::string>> list_children(const std::string& prefix) {
    auto text = context_.send_str(client::kListWord, prefix);
    if (!text) {
      const CliError& error = text.error();
      const bool missing = (error.kind() == CliErrorKind::Response ||
                            error.kind() == CliErrorKind::Fatal) &&
                           error.code_word() == wire::kNotFound;
      if (missing) return std::vector<std::string>();
      return Unexpected(error);
    }
    return reply_lines(*text);
  }

  // Every seal version below <seal prefix>: TAI, then hash levels.
  CliResult<void> collect_seal_versions(const std::string& seal_prefix) {
    const std::string signer = seal_prefix.substr(seal_prefix.rfind('/') + 1);
    VUSK_ASSIGN_OR_RETURN(const auto tais, list_children(seal_prefix + "/"));
    for (const auto& child : tais) {
      const std::string tai = without_trailing(child, "/");
      VUSK_ASSIGN_OR_RETURN(const auto hashes, list_children(fmt::format("{}/{}/", seal_prefix, tai)));
      for (const auto& hash : hashes) {
        versions.push_back({tai, without_trailing(hash, "/"), signer, "seal"});
      }
    }
    return {};
  }

  CliResult<void> collect_plex_versions(const std::string& base) {
    const std::string plex = base + "/|/plex/";
    VUSK_ASSIGN_OR_RETURN(const auto tais, list_children(plex));
    for (const auto& child : tais) {
      const std::string tai = without_trailing(child, "/");
      VUSK_ASSIGN_OR_RETURN(const auto hashes, list_children(fmt::format("{}{}/", plex, tai)));
      for (const auto& hash : hashes) {
        versions.push_back({tai, without_trailing(hash, "/"), std::nullopt, "plex"});
      }
    }
    return {};
  }

  // Every key below <seal dir>/, then each key's seals.
  CliResult<void> collect_all_seals(const std::string& seal_dir) {
    VUSK_ASSIGN_OR_RETURN(const auto keys, list_children(seal_dir + "/"));
    for (const auto& key : keys) {
      VUSK_TRY(collect_seal_versions(fmt::format("{}/{}", seal_dir, without_trailing(key, "/"))));
    }
    return {};
  }

  std::vector<VersionEntry> versions;

 private:
  CmdContext& context_;
};

CliResult<void> write_all(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

}  // namespace

CliResult<void> cmd_history(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx) {
  OptionSet set;
  set.optopt("", "signer", "Override signer", "SIGNER");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(const Matches m, parse_opts(set, args));
  if (m.opt_present("help") || m.free().empty()) {
    VUSK_TRY(write_all(ctx.io.out, kHistoryHelp));
    if (m.opt_present("help")) return {};
    return plain_fail("missing coordinate");
  }
  VUSK_ASSIGN_OR_RETURN(CmdContext context,
                        CmdContext::for_repo_with_debug(ctx, m.opt_str("signer"), options));
  const std::string coordinate = without_trailing(m.free().front(), "/");
  Walk walk(context);
  if (coordinate.ends_with("/|/seal")) {
    VUSK_TRY(walk.collect_all_seals(coordinate));
  } else if (coordinate.find("/|/seal/") != std::string::npos) {
    VUSK_TRY(walk.collect_seal_versions(coordinate));
  } else {
    const std::string base = without_trailing(coordinate, "/|");
    VUSK_TRY(walk.collect_plex_versions(base));
    VUSK_TRY(walk.collect_all_seals(base + "/|/seal"));
  }
  // Stable: a plex before the seals of the same TAI, seals in key order.
  std::stable_sort(walk.versions.begin(), walk.versions.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.tai < b.tai; });
  std::string out;
  for (const auto& v : walk.versions) {
    out += fmt::format("{} {} {}", v.tai, v.kind, v.hash);
    if (v.signer) out += " " + *v.signer;
    out += '\n';
  }
  return write_all(ctx.io.out, out);
}

}  // namespace vusk::cli
