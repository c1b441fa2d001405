// STORE: one client-built packet, whole or thin, into the repository.
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/read_thin.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/packet/marks.hpp"
#include "commands/store.hpp"

namespace vusk::vuskd::commands {
namespace {

using packet::kMark;
// A Null mark line starts with the mark, ": " and the Null type letter.
constexpr std::string_view kNullMarkStart = "\xF0\x9F\x96\xA7: 0.";
constexpr std::size_t kHashTextSize = 48;

CommandError null_refused() {
  return CommandError::make(wire::kInvalid, "Null packets cannot be stored");
}

// The typed hashes of the mark lines in the packet's header section, each
// with its LF: outermost first.
std::string hash_lines(std::string_view packet) {
  const std::string mark_prefix = std::string(kMark) + ": ";
  std::string out;
  std::size_t at = 0;
  while (at < packet.size()) {
    const std::size_t end = packet.find('\n', at);
    if (end == std::string_view::npos || end == at) break;  // the blank line ends the head
    const std::string_view line = packet.substr(at, end - at + 1);
    if (line.starts_with(mark_prefix)) out.append(line.substr(mark_prefix.size()));
    at = end + 1;
  }
  return out;
}

}  // namespace

CommandResult<std::string> store_and_return_hashes(std::string packet_bytes,
                                                   const acl::Identity& identity,
                                                   repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::store");
  if (auto stored = repo.store(packet_bytes, identity); !stored) {
    return Unexpected(CommandError::from_repo_error(stored.error(), wire::kInternal));
  }
  const std::size_t hash_at = kMark.size() + 2;
  vusk::log::info(*log, "Stored packet {}",
                  std::string_view(packet_bytes).substr(std::min(hash_at, packet_bytes.size()),
                                                        kHashTextSize));
  return hash_lines(packet_bytes);
}

CommandResult<std::string> handle_store(const auth::AuthenticatedIdentity& identity,
                                        request::ParsedRequest request,
                                        repository::Repository& repo) {
  // Take the data over without copying up to 34 MiB.
  const std::size_t data_size = request.data().size();
  std::string data = std::move(request.packet);
  data.erase(0, data.size() - data_size);
  if (std::string_view(data).starts_with(kNullMarkStart)) return Unexpected(null_refused());

  if (auto whole = packet::read_packet_view(data)) {
    auto type = packet::markline_packet_type(data);
    if (type && *type == packet::PacketType::Null) return Unexpected(null_refused());
    return store_and_return_hashes(std::move(data), identity.get(), repo);
  }

  // Not one whole packet: it may be a thin one, completed from the store.
  auto thin = packet::read_thin_packet(data);
  if (!thin) return Unexpected(CommandError::from_repo_error(thin.error(), wire::kInvalid));
  const std::string inner_hash(thin->inner_hash);
  auto address = packet::URC::parse("////" + inner_hash);
  if (!address) return Unexpected(CommandError::from_repo_error(address.error(), wire::kInvalid));
  auto inner = repo.get(*address, identity.get());
  if (!inner) {
    return Unexpected(CommandError::make(wire::kNotFound,
                                         fmt::format("inner packet {} not found", inner_hash)));
  }
  // The thin form ends with the nested mark line; the whole nested packet
  // takes its place.
  data.resize(data.size() - packet::kMarkLineSize);
  data.append(*inner);
  if (auto rebuilt = packet::read_packet_view(data); !rebuilt) {
    return Unexpected(CommandError::from_repo_error(rebuilt.error(), wire::kInvalid));
  }
  return store_and_return_hashes(std::move(data), identity.get(), repo);
}

}  // namespace vusk::vuskd::commands
