/*
 * Finds the newest or oldest entry under a listing address. Both public functions share one scan.
 * The scan lists the address, turns each entry into a full address, fetches that packet, and keeps
 * the best (TAI text, entry) pair.
 */
#include "commands/coord_scan.hpp"

#include <tuple>

#include "vusk/packet/packet.hpp"

namespace vusk::vuskd::commands {
namespace {

enum class Direction { Latest, Oldest };

Result<std::optional<std::string>> scan(repository::Repository& repo, std::string_view address,
                                        Direction direction) {
  // Every listing and fetch runs as the Internal identity, not as the caller.
  const acl::Identity internal{acl::Internal{}};
  VUSK_ASSIGN_OR_RETURN(const packet::URC urc, packet::URC::parse(std::string(address)));
  VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> entries, repo.list(urc, internal));

  std::optional<std::pair<std::string, std::string>> best;  // (TAI, entry)
  for (const std::string& entry : entries) {
    std::string_view trimmed = entry;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    VUSK_ASSIGN_OR_RETURN(const packet::URC at,
                          packet::URC::parse(std::string(address) + std::string(trimmed)));
    auto bytes = repo.get(at, internal);
    if (!bytes) continue;
    // The repository hands out only packets it validated when they were stored.
    const auto tai = packet::Packet::from_trusted_view(*bytes).unpack().tai;
    if (!tai) continue;
    std::pair<std::string, std::string> candidate{std::string(*tai), std::string(trimmed)};
    // The pairs compare lexicographically, TAI first and then the entry. The strict comparison
    // means an equal pair never replaces the one kept. For example, with ("T","b") kept, ("T","a")
    // wins only in an Oldest scan.
    const bool better = !best || (direction == Direction::Latest ? candidate > *best
                                                                 : candidate < *best);
    if (better) best = std::move(candidate);
  }
  // An empty listing, or one where every entry was skipped, gives an empty optional rather than an
  // error.
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(std::move(best->second));
}

}  // namespace

Result<std::optional<std::string>> find_latest_at_coordinate(repository::Repository& repo,
                                                             std::string_view address) {
  return scan(repo, address, Direction::Latest);
}

Result<std::optional<std::string>> find_oldest_at_coordinate(repository::Repository& repo,
                                                             std::string_view address) {
  return scan(repo, address, Direction::Oldest);
}

}  // namespace vusk::vuskd::commands
