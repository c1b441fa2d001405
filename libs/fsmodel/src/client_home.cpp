#include "vusk/fsmodel/client_home.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/trailer_escape.hpp"

namespace vusk::fsmodel {
namespace {

// The lines a WATCH reply opens and closes with.
constexpr std::string_view kOpenLine = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
constexpr std::string_view kClosePrefix = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.";
constexpr std::string_view kFatalPrefix = "FATAL ";
// No announced line is longer; a peer sending more is cut off.
constexpr std::size_t kMaxWatchLine = 65536;

bool loses_connection(const client::VuskError& error) {
  return error.is(client::VuskError::Kind::Connection) || error.is(client::VuskError::Kind::Fatal);
}

client::VuskError os_connect_error(std::string_view what, int err) {
  return client::VuskError::connection(
      client::IoError::make(client::IoKind::Os, fmt::format("{}: {}", what, std::strerror(err))));
}

client::ClientResult<UniqueFd> unix_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return client::client_fail(client::VuskError::connection(
        client::IoKind::InvalidInput, fmt::format("Unix connect to {}: path too long", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return client::client_fail(os_connect_error(fmt::format("Unix connect to {}", path), errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return client::client_fail(os_connect_error(fmt::format("Unix connect to {}", path), errno));
  }
  return fd;
}

// A stream and a second descriptor of its socket, kept so that a reader
// blocked on the stream can be woken by shutting the socket down.
struct OpenedStream {
  client::SyncStream stream;
  UniqueFd wake;
};

client::ClientResult<OpenedStream> open_stream(const client::ViaSpec& target) {
  auto wake_of = [](int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); };
  if (const auto* unix_target = std::get_if<client::ViaSpec::Unix>(&target.value)) {
    VUSK_ASSIGN_OR_RETURN(UniqueFd fd, unix_connect(unix_target->path));
    UniqueFd wake = wake_of(fd.get());
    return OpenedStream{client::SyncStream::unix_socket(std::move(fd)), std::move(wake)};
  }
  const auto& net = std::get<client::ViaSpec::Network>(target.value);
  if (net.scheme == client::ViaScheme::Ws) {
    auto ws = client::WsSyncStream::connect(net.host, net.port);
    if (!ws) {
      return client::client_fail(client::VuskError::connection(client::IoError::make(
          ws.error().kind, fmt::format("WebSocket connect to {}:{}: {}", net.host, net.port, ws.error().text))));
    }
    UniqueFd wake = wake_of(ws->fd());
    return OpenedStream{client::SyncStream::ws(std::move(*ws)), std::move(wake)};
  }
  auto fd = client::tcp_connect(net.host, net.port);
  if (!fd) {
    return client::client_fail(client::VuskError::connection(client::IoError::make(
        fd.error().kind, fmt::format("TCP connect to {}:{}: {}", net.host, net.port, fd.error().text))));
  }
  UniqueFd wake = wake_of(fd->get());
  return OpenedStream{client::SyncStream::tcp(std::move(*fd)), std::move(wake)};
}

bool wakeable(const client::ViaSpec& target) {
  if (std::holds_alternative<client::ViaSpec::Unix>(target.value)) return true;
  const auto* net = std::get_if<client::ViaSpec::Network>(&target.value);
  return net != nullptr &&
         (net->scheme == client::ViaScheme::Tcp || net->scheme == client::ViaScheme::Auto ||
          net->scheme == client::ViaScheme::Ws);
}

class ClientConnection : public HomeConnection {
 public:
  ClientConnection(client::Client client, UniqueFd wake)
      : client_(std::move(client)), wake_(std::move(wake)) {}

  HomeOutcome send(const HomeRequest& request) override {
    auto reply = exchange(request);
    if (reply) return {std::move(*reply), false};
    return {Unexpected(home_error(reply.error())), loses_connection(reply.error())};
  }

  client::Client& client() { return client_; }
  UniqueFd& wake() { return wake_; }

 private:
  client::ClientResult<HomeReply> exchange(const HomeRequest& request) {
    using Command = HomeRequest::Command;
    switch (request.command) {
      case Command::Get: {
        VUSK_ASSIGN_OR_RETURN(std::string bytes, client::send_for_packet(client_, client::kGetWord, request.args));
        // An error reply comes back as a Null or Seal carrying it.
        if (auto data = client::reply_data(bytes); data && data->error) {
          client::ErrorReply& e = *data->error;
          return client::client_fail(e.fatal ? client::VuskError::fatal(e.code, e.message)
                                             : client::VuskError::response(e.code, e.message));
        }
        return HomeReply{HomeReply::Kind::Packet, std::move(bytes), "Packet"};
      }
      case Command::List:
        return lines(client::send_command(client_, client::kListWord, request.args));
      case Command::Add:
        return lines(client::send_command(client_, client::kAddWord,
                                          client::build_add_args(request.args, request.data)));
      case Command::Store:
        return lines(client::send_command(client_, client::kStoreWord, request.data));
    }
    return client::packet_fail("unknown home request");
  }

  static client::ClientResult<HomeReply> lines(client::ClientResult<std::string> data) {
    if (!data) return client::client_fail(std::move(data).error());
    return HomeReply{HomeReply::Kind::Lines, std::move(*data), "Lines"};
  }

  client::Client client_;
  UniqueFd wake_;
};

// Lines of one WATCH reply, read by a thread of their own into a bounded
// queue. Dropping the stream shuts the socket down to end the read.
class ClientWatchStream : public WatchStream {
 public:
  ClientWatchStream(client::Client client, UniqueFd wake, std::size_t capacity)
      : client_(std::move(client)), wake_(std::move(wake)), capacity_(capacity == 0 ? 1 : capacity) {
    reader_ = std::thread([this] { read_lines(); });
  }

  ~ClientWatchStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(wake_.get(), SHUT_RDWR);
    reader_.join();
  }

  Status next(std::chrono::milliseconds wait, std::string& line) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [this] { return !queue_.empty() || ended_; })) {
      return Status::Timeout;
    }
    if (queue_.empty()) return Status::Ended;
    line = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return Status::Line;
  }

 private:
  // One line with its LF; nothing at the end of the stream.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      if (buffer_.size() > kMaxWatchLine) return std::nullopt;
      std::array<std::uint8_t, 4096> block{};
      auto n = client_.stream.read(block);
      if (!n || *n == 0) return std::nullopt;
      buffer_.append(reinterpret_cast<const char*>(block.data()), *n);
    }
  }

  bool push(std::string line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < capacity_ || stopping_; });
    if (stopping_) return false;
    queue_.push_back(std::move(line));
    changed_.notify_all();
    return true;
  }

  void read_lines() {
    auto open = read_line();
    if (open && *open == kOpenLine) {
      while (auto line = read_line()) {
        if (line->empty() || *line == "\n" || line->starts_with(kClosePrefix) ||
            line->starts_with(kFatalPrefix)) {
          break;
        }
        std::string_view text = *line;
        text.remove_suffix(1);
        if (!push(packet::unescape_stream_mark(text))) break;
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  client::Client client_;
  UniqueFd wake_;
  std::size_t capacity_;
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace

Error home_error(const client::VuskError& error) { return error.to_error(); }

Result<std::unique_ptr<HomeConnection>> ClientHome::connect() {
  if (!wakeable(target_)) {
    auto connected = client::connect(target_, signer_);
    if (!connected) return Unexpected(home_error(connected.error()));
    return std::unique_ptr<HomeConnection>(std::make_unique<ClientConnection>(std::move(*connected), UniqueFd()));
  }
  auto opened = open_stream(target_);
  if (!opened) return Unexpected(home_error(opened.error()));
  client::Client c(signer_, std::nullopt, std::move(opened->stream));
  return std::unique_ptr<HomeConnection>(std::make_unique<ClientConnection>(std::move(c), std::move(opened->wake)));
}

Result<std::unique_ptr<WatchStream>> ClientHome::watch(HomeConnection& connection, std::string_view prefix,
                                                       std::size_t capacity) {
  auto* conn = dynamic_cast<ClientConnection*>(&connection);
  if (conn == nullptr || !conn->wake()) {
    return fail(fmt::format("watch is not supported over {}", client::to_string(target_)));
  }
  auto sent = conn->client().send(std::string(client::kPacketMark) + "WATCH", prefix);
  if (!sent) return Unexpected(home_error(sent.error()));
  return std::unique_ptr<WatchStream>(
      std::make_unique<ClientWatchStream>(std::move(conn->client()), std::move(conn->wake()), capacity));
}

GreetHome greet_home_at(client::ViaSpec target) {
  return [target = std::move(target)](const client::Signer& signer) -> Result<client::Signer, GreetFailure> {
    auto connected = client::connect(target, signer);
    if (!connected) return Unexpected(GreetFailure{true, home_error(connected.error())});
    auto greeting = connected->hello();
    if (!greeting) return Unexpected(GreetFailure{false, home_error(greeting.error())});
    return std::move(connected->signer);
  };
}

}  // namespace vusk::fsmodel
