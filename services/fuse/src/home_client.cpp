/*
 * Connects the filesystem model to a repository through the client library. ClientConnector opens
 * a fresh client on each connect(), and ClientConnection turns each HomeRequest into one command
 * word and payload, sends it and reads one packet back: the raw packet for GET, the verified reply
 * text for other commands. AsyncWatchStream runs a WATCH subscription on a private io_context that
 * advances only inside open() and next(). ClientSyncHome bundles both, and greet_home yields a
 * function that connects and says hello with a given signer.
 */
#include "vusk/fuse/home_client.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/async/line_channel.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::fuse {
namespace {

constexpr std::string_view kCommandMark = "\xF0\x9F\x96\xA7";

// Only NOT_FOUND and FORBIDDEN keep a meaning; every other code becomes Unspecified, with the
// error's full text as the message.
Error home_error(const client::VuskError& e) {
  ErrorCode code = ErrorCode::Unspecified;
  if (e.code() == "NOT_FOUND") code = ErrorCode::NotFound;
  if (e.code() == "FORBIDDEN") code = ErrorCode::Forbidden;
  return Error(code, e.to_string());
}

// Connection and Fatal errors mark the outcome as having lost its connection; other errors leave
// that mark false.
bool loses_connection(const client::VuskError& e) {
  return e.is(client::VuskError::Kind::Connection) || e.is(client::VuskError::Kind::Fatal);
}

fsmodel::HomeOutcome failed(const client::VuskError& e) {
  return fsmodel::HomeOutcome{Unexpected(home_error(e)), loses_connection(e)};
}

class ClientConnection final : public fsmodel::HomeConnection {
 public:
  explicit ClientConnection(client::Client c) : client_(std::move(c)) {}

  fsmodel::HomeOutcome send(const fsmodel::HomeRequest& request) override {
    using Command = fsmodel::HomeRequest::Command;
    std::string word(kCommandMark);
    word += request.command_word();
    std::string payload;
    switch (request.command) {
      case Command::Get:
      case Command::List: payload = request.args; break;
      // Add sends the args, a line feed when the args lack one, an empty line, then the data: args
      // "a b" with data "x" give "a b\n\nx", and empty args give "\n\nx".
      case Command::Add:
        payload.reserve(request.args.size() + 2 + request.data.size());
        payload = request.args;
        if (payload.empty() || payload.back() != '\n') payload += '\n';
        payload += '\n';
        payload += request.data;
        break;
      case Command::Store: payload = std::string(request.data); break;
    }
    auto sent = client_.send(word, payload);
    // For Add and Store the payload holds a copy of the data, so it is cleared and its memory
    // release requested before the reply is awaited.
    payload.clear();
    payload.shrink_to_fit();
    if (!sent) return failed(sent.error());
    auto bytes = client_.read_packet_bytes();
    if (!bytes) return failed(bytes.error());
    if (request.command == Command::Get) {
      // The stored packet itself, sealed by whoever stored it.
      auto packet = client::internal::accept_packet(std::move(*bytes), std::nullopt);
      if (!packet) return failed(packet.error());
      return fsmodel::HomeOutcome{
          fsmodel::HomeReply{fsmodel::HomeReply::Kind::Packet, std::move(*packet).into_bytes(), "Packet"},
          false};
    }
    // Other replies are verified against the repository key from the greeting when there is one;
    // without a greeting no key is passed.
    std::optional<std::string_view> key;
    if (client_.greeting) key = client_.greeting->repo_verifying_key;
    auto packet = client::internal::accept_packet(std::move(*bytes), key);
    if (!packet) return failed(packet.error());
    auto text = client::internal::reply_data(*packet);
    if (!text) return failed(text.error());
    // A reply that is not UTF-8 fails without marking the connection lost.
    if (!is_valid_utf8(*text)) {
      return fsmodel::HomeOutcome{Unexpected(Error("invalid UTF-8 in response")), false};
    }
    return fsmodel::HomeOutcome{
        fsmodel::HomeReply{fsmodel::HomeReply::Kind::Lines, std::string(*text), "Lines"}, false};
  }

 private:
  client::Client client_;
};

class ClientConnector final : public fsmodel::HomeConnector {
 public:
  ClientConnector(client::ViaSpec target, client::Signer signer)
      : target_(std::move(target)), signer_(std::move(signer)) {}

  // Each call opens a new client, and a failure comes back as a plain error without the
  // connection-lost mark.
  Result<std::unique_ptr<fsmodel::HomeConnection>> connect() override {
    auto c = client::connect(target_, signer_);
    if (!c) return Unexpected(home_error(c.error()));
    return std::unique_ptr<fsmodel::HomeConnection>(
        std::make_unique<ClientConnection>(std::move(*c)));
  }

 private:
  client::ViaSpec target_;
  client::Signer signer_;
};

// A WATCH subscription on its own io_context, run only inside next(), so
// the thread that reads lines is the only one touching it.
class AsyncWatchStream final : public fsmodel::WatchStream {
 public:
  ~AsyncWatchStream() override {
    // Sockets and the channel go before the context they are bound to.
    io_.stop();
    receiver_.reset();
    connection_.reset();
  }

  Result<void> open(const client::ViaSpec& target, const client::Signer& signer,
                    std::string_view prefix, std::size_t capacity) {
    // Filled by the coroutine once connect_via finishes; it stays empty if the context runs out of
    // work first.
    std::optional<client::ClientResult<client::async_io::AnyConnection>> opened;
    auto body = [&]() -> asio::awaitable<void> {
      opened.emplace(co_await client::async_io::connect_via(target, signer));
    };
    asio::co_spawn(io_, body(), asio::detached);
    while (!opened && io_.run_one() > 0) {
    }
    if (!opened) return fail("WATCH connection did not complete");
    if (!*opened) return Unexpected(home_error(opened->error()));
    // The line channel is made only after the connection is open, and its sender goes to watch so
    // lines arrive on this context.
    connection_.emplace(std::move(**opened));
    auto [sender, receiver] = client::async_io::make_line_channel(io_.get_executor(), capacity);
    receiver_.emplace(std::move(receiver));
    auto watching = connection_->watch(std::string(prefix), std::move(sender));
    if (!watching) return Unexpected(home_error(watching.error()));
    return {};
  }

  Status next(std::chrono::milliseconds wait, std::string& line) override {
    // A line that is already waiting is taken without spawning anything, and a receive coroutine
    // starts only when none is pending and no result is held.
    if (!got_ && !pending_) {
      if (auto text = receiver_->try_receive()) {
        line = std::move(*text);
        return Status::Line;
      }
      pending_ = true;
      auto body = [this]() -> asio::awaitable<void> {
        got_.emplace(co_await receiver_->receive());
        pending_ = false;
      };
      asio::co_spawn(io_, body(), asio::detached);
    }
    // After a timeout pending_ stays true, so the next call keeps waiting on the same coroutine
    // instead of starting a second receive.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!got_ && io_.run_one_until(deadline) > 0) {
    }
    if (!got_) {
      if (io_.stopped() && pending_) return Status::Ended;  // nothing left that could deliver
      return Status::Timeout;
    }
    std::optional<std::string> text = std::move(*got_);
    got_.reset();
    // An empty inner value means the channel was closed.
    if (!text) return Status::Ended;
    line = std::move(*text);
    return Status::Line;
  }

 private:
  asio::io_context io_{1};
  std::optional<client::async_io::AnyConnection> connection_;
  std::optional<client::async_io::LineReceiver> receiver_;
  bool pending_ = false;
  // An outer value means a receive finished; an empty inner value means the channel closed.
  std::optional<std::optional<std::string>> got_;
};

class ClientSyncHome final : public fsmodel::SyncHome {
 public:
  // connector_ is built from target_ and signer_, so it must stay declared after them.
  ClientSyncHome(client::ViaSpec target, client::Signer signer)
      : target_(std::move(target)), signer_(std::move(signer)), connector_(target_, signer_) {}

  Result<std::unique_ptr<fsmodel::HomeConnection>> connect() override { return connector_.connect(); }

  // The connection passed in is not used, because the watch opens a connection of its own.
  Result<std::unique_ptr<fsmodel::WatchStream>> watch(fsmodel::HomeConnection&, std::string_view prefix,
                                                      std::size_t capacity) override {
    auto stream = std::make_unique<AsyncWatchStream>();
    VUSK_TRY(stream->open(target_, signer_, prefix, capacity));
    return std::unique_ptr<fsmodel::WatchStream>(std::move(stream));
  }

 private:
  client::ViaSpec target_;
  client::Signer signer_;
  ClientConnector connector_;
};

}  // namespace

std::shared_ptr<fsmodel::SyncHome> make_sync_home(client::ViaSpec target, client::Signer signer) {
  return std::make_shared<ClientSyncHome>(std::move(target), std::move(signer));
}

std::shared_ptr<fsmodel::HomeConnector> make_home_connector(client::ViaSpec target,
                                                            client::Signer signer) {
  return std::make_shared<ClientConnector>(std::move(target), std::move(signer));
}

fsmodel::GreetHome greet_home(client::ViaSpec target) {
  // A failed connect is reported with the flag set to true and a failed hello with it set to
  // false; on success the client's signer is returned.
  return [target = std::move(target)](
             const client::Signer& signer) -> Result<client::Signer, fsmodel::GreetFailure> {
    auto c = client::connect(target, signer);
    if (!c) return Unexpected(fsmodel::GreetFailure{true, c.error().to_error()});
    auto greeted = c->hello();
    if (!greeted) return Unexpected(fsmodel::GreetFailure{false, greeted.error().to_error()});
    return std::move(c->signer);
  };
}

}  // namespace vusk::fuse
