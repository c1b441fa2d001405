/*
 * Decides from an exchange's phase 1 response whether the exchange is finished, and otherwise
 * counts the packets to send and receive. It also checks that the caller supplied the number of
 * packets this plan needs.
 */
#include "vusk/client/exchange_plan.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::client {

Result<ExchangePlan> plan_exchange(std::string_view phase1_data, bool refuse_recv,
                                   std::size_t packets_given) {
  if (!is_valid_utf8(phase1_data)) {
    return fail(ErrorCode::Invalid, "phase 1 response is not valid UTF-8");
  }
  VUSK_ASSIGN_OR_RETURN(const segment::ExchangePhase1 phase1,
                        segment::ExchangePhase1::parse(phase1_data));
  ExchangePlan plan;
  if (!phase1.pending) {
    plan.finished = true;
    return plan;
  }
  plan.to_send = phase1.to_send().size();
  plan.to_receive = phase1.to_receive().size();
  // With refuse_recv set, zero packets must be given and none may be due; otherwise the count must
  // equal to_send. For example, to_send 2 with 1 given fails with "expected 2 packets to send, got
  // 1".
  if (refuse_recv && plan.to_send > 0) {
    return fail(ErrorCode::Invalid, "EXCHANGE with RECV requires exchange_with_packets");
  }
  const std::size_t expected = refuse_recv ? 0 : plan.to_send;
  if (packets_given != expected) {
    return fail(ErrorCode::Invalid, "expected {} packets to send, got {}", expected, packets_given);
  }
  return plan;
}

}  // namespace vusk::client
