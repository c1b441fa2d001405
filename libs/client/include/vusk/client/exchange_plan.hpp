#pragma once
// The client's side of EXCHANGE between its two phases: what the first
// reply asks of it, and whether it can comply. Pure; the blocking exchange
// writes and reads around it.

#include <cstddef>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/segment/exchange_reply.hpp"

namespace vusk::client {

struct ExchangePlan {
  bool finished = false;      // FIN: nothing follows the first reply
  std::size_t to_send = 0;    // packets the client writes (RECV items)
  std::size_t to_receive = 0; // packets the daemon sends (SEND items)
};

// From the first reply's data. Failures, in order:
//   "phase 1 response is not valid UTF-8"
//   the phase-1 parser's message
//   "EXCHANGE with RECV requires exchange_with_packets"   (refuse_recv and
//                                                          a RECV item)
//   "expected {} packets to send, got {}"                 (items to send,
//                                                          packets given)
// The last two apply only to a PENDING reply.
Result<ExchangePlan> plan_exchange(std::string_view phase1_data, bool refuse_recv,
                                   std::size_t packets_given);

}  // namespace vusk::client
