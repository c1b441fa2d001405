/*
 * The manager coroutine alone touches active_, specs_ and advertised_, so they need no lock. Other
 * threads reach it only through ManagerInbox, whose producers lock, queue and notify, and whose
 * next() checks again under the lock after every wake. Each change to the running listeners or
 * their advertised texts ends in refresh_transports, which rebuilds the sorted transport list that
 * HELLO reads. A listen checks every id before starting any and removes those already started if a
 * later one fails. Removal cancels and joins a task before unlinking its Unix socket path.
 */
#include "socket/listener_manager.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"

namespace vusk::vuskd::socket {
namespace {

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

std::string unix_absolute(const BoundListener& listener) {
  const std::string& path = listener.local.path;
  // Absolute paths are kept as they are. Relative ones are joined to the directory recorded at
  // bind time, so the id and the path later unlinked do not depend on the current working
  // directory.
  if (!path.empty() && path.front() == '/') return path;
  // With no recorded directory the relative path is used unchanged.
  if (listener.bound_cwd.empty()) return path;
  return join_path(listener.bound_cwd, path);
}

std::string_view id_prefix(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::Tcp: return "tcp";
    case ListenerKind::Ws: return "ws";
    case ListenerKind::Quib: return "quib";
    case ListenerKind::Udp: return "udp";
    case ListenerKind::Unix: return "unix";
  }
  return "";
}

std::string address_text(const BoundListener& listener) {
  const std::string ip = to_string(listener.local.address);
  return listener.local.address.v6 ? fmt::format("[{}]:{}", ip, listener.local.port)
                                   : fmt::format("{}:{}", ip, listener.local.port);
}

template <class T>
void answer(ListenerCommand& command, T&& reply) {
  // A second set_value on the same promise throws future_error. It is caught here so that
  // answering twice cannot end the manager loop.
  try {
    command.reply->set_value(std::forward<T>(reply));
  } catch (const std::future_error&) {
    // answered already; nothing to do
  }
}

}  // namespace

void ManagerInbox::shutdown() {
  {
    // The flag is set under the lock before the notify, so next() finds it on its check whether
    // the wake comes before or during its wait.
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  wake_.notify();
}

void ManagerInbox::command(ListenerCommand command) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(command));
  }
  wake_.notify();
}

void ManagerInbox::ended(std::string id) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(Ended{std::move(id)});
  }
  wake_.notify();
}

asio::awaitable<ManagerInbox::Event> ManagerInbox::next() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Once shutdown is set, every call returns Shutdown and events still queued are never handed
      // out.
      if (shutdown_) co_return Shutdown{};
      if (!events_.empty()) {
        Event event = std::move(events_.front());
        events_.pop_front();
        co_return event;
      }
    }
    // The wait happens outside the lock so producers can queue meanwhile. A notify sent before the
    // wait is kept by the WakeSignal, so no event is missed.
    co_await wake_.wait();
  }
}

std::string listener_id(const BoundListener& listener) {
  if (listener.kind() == ListenerKind::Unix) return "unix:" + unix_absolute(listener);
  return fmt::format("{}:{}:{}", id_prefix(listener.kind()), to_string(listener.local.address),
                     listener.local.port);
}

RepoSocket::RepoSocket(std::shared_ptr<ListenerConfig> config, ServeContext context)
    : config_(std::move(config)), context_(std::move(context)) {}

Result<std::string> RepoSocket::add_listener(BoundListener listener) {
  std::string id = listener_id(listener);
  if (active_.count(id) != 0) return fail("already listening: {}", id);
  Active active;
  active.kind = listener.kind();
  active.port = listener.local.port;
  if (active.kind == ListenerKind::Unix) active.unix_path = unix_absolute(listener);
  const std::string where =
      active.kind == ListenerKind::Unix ? listener.local.path : address_text(listener);
  // The table is indexed by the kind's numeric value, so its order has to follow ListenerKind's
  // enumerator order.
  static constexpr const char* kBoundText[] = {"TCP", "Unix", "WebSocket", "QUIB", "UDP"};
  const char* kind_text = kBoundText[static_cast<int>(active.kind)];
  // The end callback holds the inbox only weakly. A task that ends after the inbox is gone reports
  // nothing, and the task does not keep the inbox alive.
  std::weak_ptr<ManagerInbox> inbox = inbox_;
  auto task = spawn_listener_task(std::move(listener), id, context_,
                                  [inbox](std::string ended_id) {
                                    if (auto queue = inbox.lock()) queue->ended(std::move(ended_id));
                                  });
  if (!task) return fail("{}", task.error().message());
  vusk::log::debug(*socket_log(), "Socket repo bound {} {}", kind_text, where);
  active.task = std::move(*task);
  active_.emplace(id, std::move(active));
  return id;
}

asio::awaitable<std::optional<std::string>> RepoSocket::remove_listener_by_id(
    const std::string& id) {
  auto it = active_.find(id);
  if (it == active_.end()) co_return std::nullopt;
  // The entry leaves every map before the awaits below, so an Ended event for this id that is
  // already queued finds nothing and is ignored.
  Active active = std::move(it->second);
  active_.erase(it);
  remove_listener_from_specs(id);
  advertised_.erase(id);
  // cancel posts no ended report, so the join is how this call learns the task is over; only after
  // it is the Unix path unlinked.
  active.task->cancel();
  co_await active.task->join();
  if (active.kind == ListenerKind::Unix) ::unlink(active.unix_path.c_str());
  co_return id;
}

void RepoSocket::remove_listener_from_specs(const std::string& id) {
  for (auto it = specs_.begin(); it != specs_.end();) {
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    // A spec left with no listener ids is dropped, so a later unlisten by that spec text answers
    // not listening.
    it = ids.empty() ? specs_.erase(it) : std::next(it);
  }
}

void RepoSocket::refresh_transports() {
  std::vector<std::string> texts;
  // A listener with advertised text uses it as is. Otherwise TCP, WebSocket, QUIB and UDP default
  // to "<kind>:<port>", e.g. "tcp:443", while Unix listeners are left out.
  for (const auto& [id, active] : active_) {
    if (auto ad = advertised_.find(id); ad != advertised_.end()) {
      texts.push_back(ad->second);
      continue;
    }
    switch (active.kind) {
      case ListenerKind::Tcp: texts.push_back(fmt::format("tcp:{}", active.port)); break;
      case ListenerKind::Ws: texts.push_back(fmt::format("ws:{}", active.port)); break;
      case ListenerKind::Quib: texts.push_back(fmt::format("quib:{}", active.port)); break;
      case ListenerKind::Udp: texts.push_back(fmt::format("udp:{}", active.port)); break;
      case ListenerKind::Unix: break;
    }
  }
  // Sorting fixes the order HELLO lists, e.g. "quib:443" before "tcp:443", whatever the ids are.
  std::sort(texts.begin(), texts.end());
  config_->transports->replace(std::move(texts));
}

asio::awaitable<CommandReply> RepoSocket::listen(ListenerCommand& command) {
  if (command.bound.empty()) co_return fail("listen command bound no listeners");
  std::vector<std::string> ids;
  for (const BoundListener& l : command.bound) {
    std::string id = listener_id(l);
    // Ids are checked against running listeners and against each other before anything starts, so
    // a spec that names one address twice fails as a whole.
    if (active_.count(id) != 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
      co_return fail("already listening: {}", id);  // the bound sockets close with the command
    }
    ids.push_back(std::move(id));
  }
  std::vector<std::string> started;
  for (BoundListener& l : command.bound) {
    auto id = add_listener(std::move(l));
    if (!id) {
      // The listeners this command already started are removed, cancelled and joined, and the
      // transports are republished; the failing listener and the ones after it are never started.
      for (const std::string& s : started) co_await remove_listener_by_id(s);
      refresh_transports();
      co_return Unexpected(std::move(id).error());
    }
    vusk::log::info(*socket_log(), "Socket repo listener added ({})", *id);
    started.push_back(std::move(*id));
  }
  // The spec text maps to the ids it started; listening again with the same text overwrites the
  // earlier entry.
  specs_[command.text] = started;
  refresh_transports();
  co_return started;
}

asio::awaitable<CommandReply> RepoSocket::unlisten(const std::string& text) {
  std::vector<std::string> targets;
  // A spec text takes precedence over a listener id with the same text.
  if (auto it = specs_.find(text); it != specs_.end()) {
    targets = it->second;
  } else if (active_.count(text) != 0) {
    targets.push_back(text);
  } else {
    co_return fail("not listening: {}", text);
  }
  std::vector<std::string> removed;
  for (const std::string& id : targets) {
    if (auto gone = co_await remove_listener_by_id(id)) {
      vusk::log::info(*socket_log(), "Socket repo listener removed ({})", *gone);
      removed.push_back(std::move(*gone));
    }
  }
  // If no target was still running, the call fails as not listening and the transports are left
  // untouched.
  if (removed.empty()) co_return fail("not listening: {}", text);
  refresh_transports();
  co_return removed;
}

CommandReply RepoSocket::advertise(const std::string& id, const std::optional<std::string>& text) {
  if (active_.count(id) == 0) return fail("not listening: {}", id);
  if (text) {
    advertised_[id] = *text;
  } else {
    advertised_.erase(id);
  }
  refresh_transports();
  return std::vector<std::string>{id};
}

asio::awaitable<void> RepoSocket::handle_command(ListenerCommand command) {
  switch (command.kind) {
    // Commands are handled one at a time, so a listen or unlisten that awaits joins holds up every
    // later event, shutdown included.
    case ListenerCommand::Kind::Listen: answer(command, co_await listen(command)); break;
    case ListenerCommand::Kind::Unlisten: answer(command, co_await unlisten(command.text)); break;
    case ListenerCommand::Kind::Advertise:
      answer(command, advertise(command.text, command.public_text));
      break;
  }
}

asio::awaitable<void> RepoSocket::ended(const std::string& id) {
  auto it = active_.find(id);
  if (it == active_.end()) co_return;
  // The task ended on its own, so nothing is cancelled. Its entry is removed and its Unix path
  // unlinked before the join.
  Active active = std::move(it->second);
  active_.erase(it);
  remove_listener_from_specs(id);
  advertised_.erase(id);
  if (active.kind == ListenerKind::Unix) ::unlink(active.unix_path.c_str());
  co_await active.task->join();
  // failure is read only after join, as ListenerTask requires.
  if (auto fault = active.task->failure()) {
    vusk::log::error(*socket_log(), "Listener task {} failed: {}", id, *fault);
  }
  refresh_transports();
  vusk::log::info(*socket_log(), "Socket repo listener stopped ({})", id);
}

asio::awaitable<Result<void>> RepoSocket::run_listeners(std::vector<BoundListener> initial,
                                                        std::shared_ptr<ManagerInbox> inbox) {
  inbox_ = inbox;
  for (BoundListener& l : initial) {
    auto id = add_listener(std::move(l));
    if (!id) co_return Unexpected(std::move(id).error());  // the rest close with `initial`
    vusk::log::info(*socket_log(), "Socket repo listening ({})", *id);
  }
  refresh_transports();
  while (true) {
    ManagerInbox::Event event = co_await inbox->next();
    if (std::holds_alternative<ManagerInbox::Shutdown>(event)) break;
    if (auto* command = std::get_if<ListenerCommand>(&event)) {
      co_await handle_command(std::move(*command));
    } else if (auto* end = std::get_if<ManagerInbox::Ended>(&event)) {
      co_await ended(end->id);
    }
  }
  // Shutdown removes the listeners one at a time in id order, each cancelled and joined, before
  // the transport list is emptied.
  while (!active_.empty()) {
    const std::string id = active_.begin()->first;
    co_await remove_listener_by_id(id);
    vusk::log::info(*socket_log(), "Socket repo listener removed ({})", id);
  }
  config_->transports->replace({});
  vusk::log::info(*socket_log(), "Socket repo shutting down");
  co_return Result<void>();
}

}  // namespace vusk::vuskd::socket
