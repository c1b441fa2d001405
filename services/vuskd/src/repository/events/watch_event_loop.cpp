/*
 * Fans watch events out to the subscribers whose prefix and access rights cover each event's
 * coordinate, on one coroutine that start_watch_loop spawns on a strand. WatchEventLoop::run takes
 * messages from the receiver in order. ACL swaps and group revalidations change the subscribers at
 * once, subscriptions are opened and then appended, and event lines are broadcast. Periodic ticks
 * go to segment::close_dead. Each message is handled before the next is received, so a broadcast
 * never sees a swap or revalidation half done.
 */
#include <algorithm>
#include <spdlog/logger.h>
#include "vusk/common/fail.hpp"
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/segment/recv_or_tick.hpp"
#include "vusk/vuskd/repository/events/event_loops.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "repository/events/event_loop_tasks.hpp"

namespace vusk::vuskd::repository::events {

namespace {

// A function-local static, so the logger is looked up once, on first use, and then shared by every
// loop.
const std::shared_ptr<spdlog::logger>& events_log() {
  static const auto log = vusk::log::get("vuskd::repository::events");
  return log;
}

}  // namespace

asio::awaitable<void> WatchEventLoop::run() {
  segment::TickInterval interval(co_await asio::this_coro::executor);
  for (;;) {
    auto got = co_await segment::recv_or_tick(receiver_, interval);
    if (got.kind == segment::RecvKind::Closed) break;
    if (got.kind == segment::RecvKind::Tick) {
      co_await segment::close_dead(subscribers_);
      continue;
    }
    auto& message = *got.message;
    if (auto* swap = std::get_if<HotSwapAcl>(&message)) {
      // Neither ACL message is awaited: both finish before the next message is taken.
      hot_swap_acl(swap->acl);
    } else if (auto* group = std::get_if<RevalidateGroup>(&message)) {
      revalidate_group(group->group, group->members);
    } else if (auto* subscribe = std::get_if<WatchSubscribe>(&message)) {
      co_await add(std::move(*subscribe));
    } else if (auto* event = std::get_if<WatchEvent>(&message)) {
      co_await broadcast(event->line);
    }
  }
  subscribers_.clear();
}

asio::awaitable<void> WatchEventLoop::add(WatchSubscribe subscribe) {
  WatchSubscriber subscriber{std::move(subscribe.prefix),
                             segment::SubscriberCore(std::move(subscribe.output),
                                                     std::move(subscribe.framer), write_timeout_,
                                                     queue_limit_),
                             std::move(subscribe.identity), std::move(subscribe.acl)};
  // The framer's bytes for no data open the subscriber's stream (a trailer
  // writer's opening line) before any line arrives.
  if (!co_await subscriber.core.send({})) co_return;
  subscribers_.push_back(std::move(subscriber));
  // From here on the subscriber sees every line; a client may wait for this.
  vusk::log::debug(*events_log(), "watch: {} subscribed", subscribers_.back().prefix);
}

void WatchEventLoop::hot_swap_acl(const std::shared_ptr<const acl::AclManager>& acl) {
  // Every current subscriber shares the new manager; a subscriber added later brings its own acl
  // in its subscribe message.
  for (auto& subscriber : subscribers_) subscriber.acl = acl;
}

void WatchEventLoop::revalidate_group(const std::string& group,
                                      const std::set<std::string>& members) {
  std::vector<bool> keep(subscribers_.size(), true);
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    auto& identity = subscribers_[i].identity;
    // Example for group "ops" with members {k1}: a Ring2 member k2 of ops is dropped and a Ring2
    // member k1 stays as it is. A Ring2Guest k1 of ops becomes a Ring2 member, and identities in
    // other groups are untouched.
    if (const auto* member = identity.get_if<acl::Ring2>(); member && member->group_name == group) {
      if (!members.contains(member->verification_key)) {
        vusk::log::info(*events_log(), "watch: disconnect revoked member {} from group {}",
                        member->verification_key, group);
        keep[i] = false;
      }
    } else if (const auto* guest = identity.get_if<acl::Ring2Guest>();
               guest && guest->group_name == group && members.contains(guest->verification_key)) {
      vusk::log::info(*events_log(), "watch: upgrade {} to member in group {}",
                      guest->verification_key, group);
      identity = acl::Identity(acl::Ring2{guest->group_name, guest->verification_key});
    }
  }
  segment::remove_failed(subscribers_, keep);
}

asio::awaitable<void> WatchEventLoop::broadcast(const std::string& line) {
  if (subscribers_.empty()) co_return;
  // The coordinate starts after the line's first two characters, so "S a/b" gives "a/b"; the min
  // keeps substr from throwing on a line shorter than two.
  const std::string_view coordinate =
      std::string_view(line).substr(std::min<std::size_t>(2, line.size()));
  const std::string text = line + "\n";
  std::vector<bool> keep(subscribers_.size(), true);
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    auto& subscriber = subscribers_[i];
    if (subscriber.core.failed()) {
      keep[i] = false;
      continue;
    }
    if (subscriber.core.dead() || !coordinate.starts_with(subscriber.prefix)) continue;
    // A subscriber without an access manager gets an error result, so it is dropped like one whose
    // check failed.
    auto allowed = subscriber.acl ? subscriber.acl->check_permission(
                                        subscriber.identity, acl::AclOperation::List, coordinate)
                                  : Result<bool>(fail("no access manager"));
    if (!allowed) {
      vusk::log::warn(*events_log(), "watch broadcast ACL error: {}", allowed.error().message());
      keep[i] = false;
      continue;
    }
    // A denied coordinate is skipped, but the subscriber stays.
    if (!*allowed) continue;
    if (!co_await subscriber.core.send(text)) keep[i] = false;
  }
  segment::remove_failed(subscribers_, keep);
}

namespace {

asio::awaitable<void> run_watch_task(WatchReceiver receiver, LoopOptions options) {
  std::shared_ptr<spdlog::logger> task_log;
  // With an empty target no logger is fetched and the task logs nothing.
  if (!options.task_log_target.empty()) task_log = vusk::log::get(options.task_log_target);
  if (task_log)
    vusk::log::debug(*task_log, "WATCH broadcaster task started ({})", options.task_log_label);
  WatchEventLoop loop(std::move(receiver), options.write_timeout, options.queue_limit);
  co_await loop.run();
  if (task_log)
    vusk::log::debug(*task_log, "WATCH broadcaster task exiting ({})", options.task_log_label);
}

}  // namespace

void start_watch_loop(const LoopExecutor& executor, WatchReceiver receiver,
                      LoopOptions options) {
  // The strand serializes the loop's work, as run requires; detached means nothing waits for the
  // task to end.
  asio::co_spawn(asio::make_strand(executor.get()),
                 run_watch_task(std::move(receiver), std::move(options)), asio::detached);
}

}  // namespace vusk::vuskd::repository::events
