/*
 * Parses and writes the text of a Phase 1 exchange reply. The first line is PENDING or FIN, and
 * each later line holds a status word, a space and the item's text. parse and format both use
 * status_word as their one table between words and statuses. to_receive and to_send pick item
 * texts out by status through texts_with.
 */
#include "vusk/segment/exchange_reply.hpp"

#include <array>

#include "lines.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::segment {
namespace {

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kFin = "FIN";

// The statuses parse accepts, checked in turn against each line's first word.
constexpr std::array<ExchangeStatus, 4> kStatuses = {
    ExchangeStatus::Send, ExchangeStatus::Recv, ExchangeStatus::Have, ExchangeStatus::Deny};

// The views point into the items' strings, so they stay valid only while that reply lives and its
// items are unchanged.
std::vector<std::string_view> texts_with(const std::vector<ExchangePhase1::Item>& items,
                                         ExchangeStatus status) {
  std::vector<std::string_view> texts;
  for (const auto& item : items) {
    if (item.status == status) texts.push_back(item.text);
  }
  return texts;
}

}  // namespace

std::string_view status_word(ExchangeStatus status) {
  switch (status) {
    case ExchangeStatus::Send: return "SEND";
    case ExchangeStatus::Recv: return "RECV";
    case ExchangeStatus::Have: return "HAVE";
    case ExchangeStatus::Deny: return "DENY";
  }
  // Reached only by a value outside the four enumerators.
  return "DENY";
}

Result<ExchangePhase1> ExchangePhase1::parse(std::string_view text) {
  LineReader lines(text);
  const auto mode = lines.next();
  // The empty text has no lines. A text starting with LF gives an empty first line, which then
  // fails as an invalid mode.
  if (!mode) return fail("empty Phase 1 response");
  ExchangePhase1 reply;
  if (*mode == kPending) {
    reply.pending = true;
  } else if (*mode != kFin) {
    return fail("invalid mode: {}", *mode);
  }

  while (const auto line = lines.next()) {
    if (line->empty()) continue;
    // Split at the first space only: "HAVE a b" gives status HAVE and text "a b", and "SEND "
    // gives an empty text.
    const std::size_t blank = line->find(' ');
    if (blank == std::string_view::npos) return fail("invalid status line: {}", *line);
    const std::string_view word = line->substr(0, blank);
    Item item;
    bool known = false;
    for (const ExchangeStatus status : kStatuses) {
      if (word == status_word(status)) {
        item.status = status;
        known = true;
      }
    }
    if (!known) return fail("invalid status: {}", word);
    item.text = std::string(line->substr(blank + 1));
    reply.items.push_back(std::move(item));
  }
  return reply;
}

std::string ExchangePhase1::format() const {
  std::string out(pending ? kPending : kFin);
  for (const Item& item : items) {
    out += '\n';
    out += status_word(item.status);
    out += ' ';
    out += item.text;
  }
  return out;
}

// Texts of items marked SEND; to_send below takes those marked RECV.
std::vector<std::string_view> ExchangePhase1::to_receive() const {
  return texts_with(items, ExchangeStatus::Send);
}

std::vector<std::string_view> ExchangePhase1::to_send() const {
  return texts_with(items, ExchangeStatus::Recv);
}

}  // namespace vusk::segment
