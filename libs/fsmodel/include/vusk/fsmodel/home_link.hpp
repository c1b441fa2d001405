#pragma once
// The model's link to the remote home: a connection opened at first need,
// kept, and replaced once when a request finds it lost.
//
// The library does not talk to the network itself. A program supplies a
// HomeConnector over its client connection layer; the link adds the policy
// both front ends share:
//
//   send(request):
//     1. no connection held: connect (no home configured: "no remote
//        configured"); a failure is the result;
//     2. send; a reply, or an answered failure (the home's ERROR, a
//        malformed reply), is the result;
//     3. a lost connection (transport failure, the home's FATAL): report it
//        to `on_reconnect`, drop the connection, connect again (its failure
//        is the result), send once more; that outcome is final;
//     4. a send that ran out of time: drop the connection and fail at
//        once, without a resend (the home may yet act on the request); the
//        next call connects afresh.
//
// Calls block their caller until the home has answered, failed or run out
// of the connector's time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

struct HomeRequest {
  enum class Command { Get, List, Add, Store };
  Command command = Command::Get;
  std::string args;  // GET, LIST: the URC text; ADD: the header text; STORE: empty
  // ADD: the content; STORE: the packet; else empty. A view: the bytes stay
  // the sender's and are valid for the send only, so no content is copied.
  std::string_view data;

  // "GET", "LIST", "ADD" or "STORE".
  std::string_view command_word() const;
};

struct HomeReply {
  enum class Kind { Packet, Lines, Other };
  Kind kind = Kind::Other;
  std::string bytes;  // Packet: the whole packet; Lines: the reply text
  std::string debug;  // the client's debug text of the reply kind, for messages
};

// The outcome of one send on one connection.
struct HomeOutcome {
  Result<HomeReply> reply;
  // Set with a failed reply when the connection is no longer usable.
  bool connection_lost = false;
  // Set with a failed reply when the home did not answer in time.
  bool timed_out = false;
};

// One open connection to the home. Errors carry the home's error word as
// their code (NOT_FOUND -> NotFound, FORBIDDEN -> Forbidden, ...).
class HomeConnection {
 public:
  virtual ~HomeConnection() = default;
  virtual HomeOutcome send(const HomeRequest& request) = 0;
  // False once a send has lost the connection or run out of time.
  virtual bool usable() const { return true; }
};

// Opens connections to one home target with one signer, doing whatever
// greeting the program's policy asks for.
class HomeConnector {
 public:
  virtual ~HomeConnector() = default;
  virtual Result<std::unique_ptr<HomeConnection>> connect() = 0;
};

class HomeLink {
 public:
  // Called with the request and the lost connection's error before the one
  // reconnect; the program logs its own line there.
  using ReconnectHook = std::function<void(const HomeRequest&, const Error&)>;

  // `connector` null: no home is configured.
  HomeLink(std::shared_ptr<HomeConnector> connector, ReconnectHook on_reconnect);

  bool configured() const { return connector_ != nullptr; }
  bool connected() const { return connection_ != nullptr; }

  // Opens the connection when none is held.
  Result<void> ensure_connected();
  // See the file comment.
  Result<HomeReply> send(const HomeRequest& request);

 private:
  std::shared_ptr<HomeConnector> connector_;
  ReconnectHook on_reconnect_;
  std::unique_ptr<HomeConnection> connection_;
};

// The lines of a LIST reply: split at LF, a CR before the LF dropped, the
// last line possibly without LF; empty lines left out.
std::vector<std::string> reply_lines(std::string_view text);

}  // namespace vusk::fsmodel
