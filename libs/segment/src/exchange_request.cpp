/*
 * Turns exchange items into NEED/HAVE argument text and reads such text back into checked request
 * items. build_exchange_args joins one line per item with LF and adds no trailing newline.
 * parse_request_lines first checks the UTF-8 of the whole text, then splits it with LineReader and
 * skips blank lines. It fails on the first line with a bad prefix, hash or URC.
 */
#include "vusk/segment/exchange_request.hpp"

#include "lines.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::segment {
namespace {

constexpr std::string_view kNeed = "NEED ";
constexpr std::string_view kHave = "HAVE ";
constexpr std::string_view kHashPrefix = "////";

std::string_view verb_prefix(ExchangeItem::Verb verb) {
  return verb == ExchangeItem::Verb::Need ? kNeed : kHave;
}

}  // namespace

std::string build_exchange_args(std::span<const ExchangeItem> items) {
  std::string out;
  for (const ExchangeItem& item : items) {
    if (!out.empty()) out += '\n';
    out += verb_prefix(item.verb);
    out += item.text;
  }
  return out;
}

Result<std::vector<RequestItem>> parse_request_lines(std::string_view data) {
  if (!is_valid_utf8(data)) {
    return Unexpected(Error("invalid UTF-8 sequence").add_context("Expected utf-8 argument"));
  }
  std::vector<RequestItem> items;
  // Every line is checked even past the limit, so that the first bad line
  // is reported as such; only the first kMaxExchangeItems are kept.
  std::size_t count = 0;
  LineReader lines(data);
  while (const auto line = lines.next()) {
    if (line->empty()) continue;
    ExchangeItem::Verb verb;
    if (line->starts_with(kNeed)) {
      verb = ExchangeItem::Verb::Need;
    } else if (line->starts_with(kHave)) {
      verb = ExchangeItem::Verb::Have;
    } else {
      return fail(ErrorCode::Invalid, "INVALID prefix: line must start with NEED or HAVE");
    }
    // Both prefixes are five bytes long, so cutting kNeed's length also strips a HAVE prefix.
    const std::string_view address = line->substr(kNeed.size());
    // An address starting with the hash prefix must also pass the blob-hash check on the rest
    // before it is parsed as a URC.
    if (address.starts_with(kHashPrefix)) {
      auto blob = packet::validate_t_b64a_h3_("B", address.substr(kHashPrefix.size()));
      if (!blob) return fail(ErrorCode::Invalid, "INVALID blob hash: {}", blob.error().message());
    }
    auto urc = packet::URC::parse(std::string(address));
    if (!urc) return fail(ErrorCode::Invalid, "INVALID URC: {}", urc.error().message());
    if (++count <= kMaxExchangeItems) items.push_back({verb, std::move(urc).value()});
  }
  // More lines than kMaxExchangeItems fail the whole request, even though the first ones were
  // kept.
  if (count > kMaxExchangeItems) {
    return fail(ErrorCode::TooLarge, "TOO_LARGE too many packets: max {}", kMaxExchangeItems);
  }
  return items;
}

}  // namespace vusk::segment
