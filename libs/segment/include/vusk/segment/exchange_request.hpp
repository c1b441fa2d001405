#pragma once
// The EXCHANGE request text, client to repository: one line per item,
// "NEED <address>" or "HAVE <address>", joined by LF, no LF after the last
// line. An address is a URC text: a coordinate, or "////" and a Blob hash.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::segment {

// The most items one request may carry.
inline constexpr std::size_t kMaxExchangeItems = 1024;

struct ExchangeItem {
  enum class Verb {
    Need,  // the client wants this address
    Have,  // the client offers this address
  };

  Verb verb = Verb::Need;
  std::string text;

  static ExchangeItem need(std::string text) { return {Verb::Need, std::move(text)}; }
  static ExchangeItem have(std::string text) { return {Verb::Have, std::move(text)}; }

  bool operator==(const ExchangeItem&) const = default;
};

// The request text of `items`, in their order; no items give "". Item texts
// are written as given: one holding an LF would split its line.
std::string build_exchange_args(std::span<const ExchangeItem> items);

// One request line as the repository reads it. The address's text is the
// item text exactly as the client wrote it.
struct RequestItem {
  ExchangeItem::Verb verb;
  packet::URC address;
};

// Reads a request text, items in request order. Lines split at LF (a CR
// right before an LF is dropped); empty lines are skipped. Fails with the
// first of:
//   data not UTF-8: "Expected utf-8 argument" (the decoding failure beneath)
//   a line not beginning "NEED " or "HAVE ":
//       "INVALID prefix: line must start with NEED or HAVE"
//   "////" and no Blob hash: "INVALID blob hash: {}" (the hash check's message)
//   an address URC::parse refuses: "INVALID URC: {}" (the parser's message)
//   more than kMaxExchangeItems items, after every line passed:
//       "TOO_LARGE too many packets: max 1024"
// Memory stays within kMaxExchangeItems items whatever the data holds.
Result<std::vector<RequestItem>> parse_request_lines(std::string_view data);

}  // namespace vusk::segment
