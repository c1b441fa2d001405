// Fuzzes the exchange texts: every input goes to the repository's request
// reader and to the phase-1 reply parser. Whatever either accepts is
// written back out and must read back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/segment/exchange_reply.hpp"
#include "vusk/segment/exchange_request.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::segment;

// A text ending in CR reads back without it when another line follows, so
// only texts without one are expected to come back unchanged.
bool ends_in_cr(std::string_view text) { return !text.empty() && text.back() == '\r'; }

void fuzz_request(std::string_view data) {
  auto read = parse_request_lines(data);
  if (!read) {
    const std::string& message = read.error().message();
    FUZZ_CHECK(message == "Expected utf-8 argument" ||
               message == "INVALID prefix: line must start with NEED or HAVE" ||
               message.starts_with("INVALID blob hash: ") || message.starts_with("INVALID URC: ") ||
               message == "TOO_LARGE too many packets: max 1024");
    return;
  }
  FUZZ_CHECK(read->size() <= kMaxExchangeItems);
  std::vector<ExchangeItem> items;
  bool exact = true;
  for (const auto& item : *read) {
    const std::string& text = item.address.text();
    FUZZ_CHECK(text.find('\n') == std::string::npos);
    if (text.starts_with("////")) FUZZ_CHECK(text[4] == 'B');
    exact = exact && !ends_in_cr(text);
    items.push_back({item.verb, text});
  }
  auto again = parse_request_lines(build_exchange_args(items));
  FUZZ_CHECK(again && again->size() == items.size());
  if (!exact) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK((*again)[i].verb == items[i].verb);
    FUZZ_CHECK((*again)[i].address == (*read)[i].address);
  }
}

void fuzz_reply(std::string_view data) {
  auto reply = ExchangePhase1::parse(data);
  if (!reply) {
    const std::string& message = reply.error().message();
    FUZZ_CHECK(message == "empty Phase 1 response" || message.starts_with("invalid mode: ") ||
               message.starts_with("invalid status line: ") ||
               message.starts_with("invalid status: "));
    return;
  }
  std::size_t sends = 0, recvs = 0;
  bool exact = true;
  for (std::size_t i = 0; i < reply->items.size(); ++i) {
    const auto& item = reply->items[i];
    FUZZ_CHECK(item.text.find('\n') == std::string::npos);
    sends += item.status == ExchangeStatus::Send;
    recvs += item.status == ExchangeStatus::Recv;
    if (i + 1 < reply->items.size()) exact = exact && !ends_in_cr(item.text);
  }
  FUZZ_CHECK(reply->to_receive().size() == sends && reply->to_send().size() == recvs);
  const std::string text = reply->format();
  auto again = ExchangePhase1::parse(text);
  FUZZ_CHECK(again && again->pending == reply->pending);
  FUZZ_CHECK(again->items.size() == reply->items.size());
  if (exact) FUZZ_CHECK(*again == *reply && again->format() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_request(text);
  fuzz_reply(text);
  return 0;
}
