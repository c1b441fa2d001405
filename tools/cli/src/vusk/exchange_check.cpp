/*
 * Turns an exchange request file into request items and checks a remote's answers against that
 * request. exchange_file_items splits the text into items that all carry one verb.
 * check_phase1_items rejects any answered item that was never asked for. items_to_send picks the
 * answered items the request offered with Have. check_received matches one received packet to its
 * item. The functions share no state; the request vector is the common input that ties them
 * together.
 */
#include "vusk/cli/exchange_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/thin.hpp"

namespace vusk::cli {

// Each nonblank line becomes one item with the verb passed in. A leading "NEED " or "HAVE " is
// stripped with a warning, and the prefix never changes the verb. For example, "HAVE //g/a/x" read
// with verb Need becomes a Need item with text "//g/a/x".
std::vector<segment::ExchangeItem> exchange_file_items(
    std::string_view text, segment::ExchangeItem::Verb verb,
    const std::function<void(std::string)>& warn) {
  std::vector<segment::ExchangeItem> items;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without LF leaves the text empty, which ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // A CR is dropped here only when an LF ended the line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    // The prefix test is case-sensitive and runs after trimming. Only the first match is removed,
    // and prefix.substr(0, 4) names it in the warning without its trailing space.
    for (std::string_view prefix : {"NEED ", "HAVE "}) {
      if (line.starts_with(prefix)) {
        warn(fmt::format("warning: stripping '{}' prefix from line (file expects bare coordinates)",
                         prefix.substr(0, 4)));
        line.remove_prefix(prefix.size());
        break;
      }
    }
    items.push_back({verb, std::string(line)});
  }
  return items;
}

// An answered item passes if any request item has the same text, whatever its verb. An empty
// phase1 passes, and duplicate answers are each checked.
Result<void> check_phase1_items(const segment::ExchangePhase1& phase1,
                                const std::vector<segment::ExchangeItem>& request) {
  for (const auto& pair : phase1.items) {
    const bool asked = std::any_of(request.begin(), request.end(),
                                   [&](const segment::ExchangeItem& i) { return i.text == pair.text; });
    if (!asked) return fail("remote answered an item not requested: {}", pair.text);
  }
  return {};
}

std::vector<std::string> items_to_send(const segment::ExchangePhase1& phase1,
                                       const std::vector<segment::ExchangeItem>& request) {
  std::vector<std::string> out;
  for (const auto& pair : phase1.items) {
    // Only items the remote marked Recv can be sent; an answer with any other status is skipped.
    if (pair.status != segment::ExchangeStatus::Recv) continue;
    const bool offered = std::any_of(request.begin(), request.end(), [&](const segment::ExchangeItem& i) {
      return i.verb == segment::ExchangeItem::Verb::Have && i.text == pair.text;
    });
    if (offered) out.push_back(pair.text);
  }
  return out;
}

Result<void> check_received(const packet::Packet& received, std::string_view item) {
  // A "////" item names a Blob by hash, so "////B.abc" expects pkt_hash() to be "B.abc".
  if (item.starts_with("////")) {
    if (received.packet_type() != packet::PacketType::Blob) {
      return fail("INVALID packet: expected blob for {}", item);
    }
    const std::string_view want = item.substr(4);
    if (received.pkt_hash() != want) {
      return fail("HASH_MISMATCH: expected {}, got {}", want, received.pkt_hash());
    }
    return {};
  }
  const std::optional<std::string> path = packet::fs_full_index_path(received);
  if (!path) return fail("INVALID packet: no versioned coordinate");
  // Any other item must equal "//" plus the packet's full index path exactly.
  const std::string coordinate = "//" + *path;
  if (coordinate != item) return fail("COORDINATE_MISMATCH: expected {}, got {}", item, coordinate);
  return {};
}

}  // namespace vusk::cli
