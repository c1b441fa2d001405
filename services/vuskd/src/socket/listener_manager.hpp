#pragma once
// The listener manager: the one owner of the running listeners, their ids,
// the spec a run-time listen started them from and the transport texts
// they are advertised under. It handles one event at a time: shutdown, a
// command from the control channel, or a listener whose task ended.
//
// Listener ids: "tcp:<ip>:<port>", "ws:…", "quib:…", "udp:…" (IPv6 without
// brackets) or "unix:<absolute path>".
//
// Command errors (reply texts, never logged): "listen command bound no
// listeners", "already listening: <id>", the registration failure of a
// listener, "not listening: <text>".

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_config.hpp"
#include "socket/listener_task.hpp"

namespace vusk::vuskd::socket {

// The listener ids a command concerned, or its error.
using CommandReply = Result<std::vector<std::string>>;

struct ListenerCommand {
  enum class Kind { Listen, Unlisten, Advertise };
  Kind kind = Kind::Listen;
  // Listen: the bind spec; Unlisten: a spec or a listener id; Advertise:
  // the listener id.
  std::string text;
  std::vector<BoundListener> bound;          // Listen: already bound, in order
  std::optional<std::string> public_text;    // Advertise: absent restores the default
  std::shared_ptr<std::promise<CommandReply>> reply = std::make_shared<std::promise<CommandReply>>();
};

// The manager's event queue: unbounded, fed from any thread. Shutdown, once
// set, is seen before anything else still queued.
class ManagerInbox {
 public:
  explicit ManagerInbox(const asio::any_io_executor& executor) : wake_(executor) {}
  void shutdown();
  void command(ListenerCommand command);
  void ended(std::string id);

  struct Shutdown {};
  struct Ended {
    std::string id;
  };
  using Event = std::variant<Shutdown, ListenerCommand, Ended>;
  asio::awaitable<Event> next();

 private:
  std::mutex mutex_;
  bool shutdown_ = false;
  std::deque<Event> events_;
  WakeSignal wake_;
};

// The id of a bound listener; a relative Unix path is joined to the
// directory it was bound in.
std::string listener_id(const BoundListener& listener);

class RepoSocket {
 public:
  RepoSocket(std::shared_ptr<ListenerConfig> config, ServeContext context);

  // Starts the initial listeners (the first that cannot start is the
  // error), then handles events until shutdown, which removes every
  // listener and empties the transport list.
  asio::awaitable<Result<void>> run_listeners(std::vector<BoundListener> initial,
                                              std::shared_ptr<ManagerInbox> inbox);

 private:
  struct Active {
    ListenerKind kind = ListenerKind::Tcp;
    std::uint16_t port = 0;
    std::string unix_path;  // absolute, for Unix
    std::shared_ptr<ListenerTask> task;
  };

  Result<std::string> add_listener(BoundListener listener);
  asio::awaitable<std::optional<std::string>> remove_listener_by_id(const std::string& id);
  void remove_listener_from_specs(const std::string& id);
  void refresh_transports();
  asio::awaitable<void> handle_command(ListenerCommand command);
  asio::awaitable<CommandReply> listen(ListenerCommand& command);
  asio::awaitable<CommandReply> unlisten(const std::string& text);
  CommandReply advertise(const std::string& id, const std::optional<std::string>& text);
  asio::awaitable<void> ended(const std::string& id);

  std::shared_ptr<ListenerConfig> config_;
  ServeContext context_;
  std::shared_ptr<ManagerInbox> inbox_;
  std::map<std::string, Active> active_;
  std::map<std::string, std::vector<std::string>> specs_;
  std::map<std::string, std::string> advertised_;
};

}  // namespace vusk::vuskd::socket
