#pragma once
// The EXCHANGE phase-1 reply text, repository to client:
//
//   PENDING            ("FIN" when nothing moves in phase 2)
//   SEND <address>     one line per request item, in request order
//   HAVE <address>
//
// with no LF after the last line. The same text under "FIN" also closes
// phase 2.

#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::segment {

// The repository's answer to one item, from the repository's side.
enum class ExchangeStatus {
  Send,  // "SEND": the repository sends the item's packet(s)
  Recv,  // "RECV": the repository wants the offered item; the client sends it
  Have,  // "HAVE": the repository holds the offered item already
  Deny,  // "DENY": refused, or not held; nothing moves
};

// "SEND", "RECV", "HAVE" or "DENY".
std::string_view status_word(ExchangeStatus status);

struct ExchangePhase1 {
  struct Item {
    ExchangeStatus status = ExchangeStatus::Deny;
    std::string text;  // the address as the request gave it

    bool operator==(const Item&) const = default;
  };

  bool pending = false;  // phase 2 follows
  std::vector<Item> items;

  // Lines split at LF (a CR right before an LF is dropped; one at the very
  // end stays); empty status lines are skipped. Fails with the first of
  // "empty Phase 1 response", "invalid mode: {}" (a first line other than
  // "FIN" or "PENDING"), "invalid status line: {}" (no blank in the line),
  // "invalid status: {}" (the word before the first blank). The item text
  // is everything after the first blank, blanks included, maybe empty.
  static Result<ExchangePhase1> parse(std::string_view text);

  // The reply text; parse gives this value back unless an item text holds
  // an LF or, on any line but the last, ends in CR.
  std::string format() const;

  // In reply order, views into this value: to_receive gives the texts of
  // the Send items (what the client will receive), to_send those of the
  // Recv items (what the client must send).
  std::vector<std::string_view> to_receive() const;
  std::vector<std::string_view> to_send() const;

  bool operator==(const ExchangePhase1&) const = default;
};

}  // namespace vusk::segment
