/*
 * Fans audit lines out to the subscribers whose filters select them, all from one coroutine.
 * start_audit_loop spawns run_audit_task on a fresh strand, which builds an AuditEventLoop and
 * awaits run. run takes AuditSubscribe and AuditLine messages from the receiver one at a time and
 * hands periodic ticks to segment::close_dead. Only run and the calls it awaits touch subscribers_
 * here.
 */
#include <vector>
#include <spdlog/logger.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "vusk/common/log.hpp"
#include "vusk/segment/recv_or_tick.hpp"
#include "vusk/vuskd/repository/events/audit_filter.hpp"
#include "vusk/vuskd/repository/events/event_loops.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "repository/events/event_loop_tasks.hpp"

namespace vusk::vuskd::repository::events {

asio::awaitable<void> AuditEventLoop::run() {
  segment::TickInterval interval(co_await asio::this_coro::executor);
  for (;;) {
    // Closed ends the loop and Tick only tends to dead subscribers; any other result carries a
    // message.
    auto got = co_await segment::recv_or_tick(receiver_, interval);
    if (got.kind == segment::RecvKind::Closed) break;
    if (got.kind == segment::RecvKind::Tick) {
      co_await segment::close_dead(subscribers_);
      continue;
    }
    auto& message = *got.message;
    if (auto* subscribe = std::get_if<AuditSubscribe>(&message)) {
      co_await add(std::move(*subscribe));
    } else if (auto* line = std::get_if<AuditLine>(&message)) {
      co_await broadcast(line->line);
    }
  }
  // Once the channel closes, the subscribers are destroyed here, before the task logs its exit.
  subscribers_.clear();
}

asio::awaitable<void> AuditEventLoop::add(AuditSubscribe subscribe) {
  AuditSubscriber subscriber{std::move(subscribe.filter),
                             segment::SubscriberCore(std::move(subscribe.output),
                                                     std::move(subscribe.framer), write_timeout_,
                                                     queue_limit_)};
  // An empty send first opens the subscriber's output; if it fails, the subscriber is never listed
  // and is destroyed on return.
  if (!co_await subscriber.core.send({})) co_return;
  subscribers_.push_back(std::move(subscriber));
}

asio::awaitable<void> AuditEventLoop::broadcast(const std::string& line) {
  // Nothing is kept for subscribers still to come.
  if (subscribers_.empty()) co_return;
  const std::string text = line + "\n";
  std::vector<bool> keep(subscribers_.size(), true);
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    auto& subscriber = subscribers_[i];
    // A writer that failed on an earlier line is dropped, even if this line would not have been
    // sent to it.
    if (subscriber.core.failed()) {
      keep[i] = false;
      continue;
    }
    // The filter sees the line without the added newline; dead or unselected subscribers are
    // skipped but keep their place.
    if (subscriber.core.dead() || !audit_filter_selects(subscriber.filter, line)) continue;
    if (!co_await subscriber.core.send(text)) keep[i] = false;
  }
  segment::remove_failed(subscribers_, keep);
}

namespace {

asio::awaitable<void> run_audit_task(AuditReceiver receiver, LoopOptions options) {
  std::shared_ptr<spdlog::logger> task_log;
  if (!options.task_log_target.empty()) task_log = vusk::log::get(options.task_log_target);
  if (task_log)
    vusk::log::debug(*task_log, "AUDIT broadcaster task started ({})", options.task_log_label);
  AuditEventLoop loop(std::move(receiver), options.write_timeout, options.queue_limit);
  co_await loop.run();
  if (task_log)
    vusk::log::debug(*task_log, "AUDIT broadcaster task exiting ({})", options.task_log_label);
}

}  // namespace

void start_audit_loop(const LoopExecutor& executor, AuditReceiver receiver,
                      LoopOptions options) {
  asio::co_spawn(asio::make_strand(executor.get()),
                 run_audit_task(std::move(receiver), std::move(options)), asio::detached);
}

}  // namespace vusk::vuskd::repository::events
