#pragma once
// The home link and the sync task over the client library's asynchronous
// connections, shared by both programs.
//
// The connections live on a HomeRuntime: one thread of their own running
// their io_context. The model's calls block their caller until the
// operation on that thread has finished or the deadline has passed. A call
// past its deadline fails ("no answer from the home within {}"); its
// request stays under way on its connection, which the link drops, and
// until that request ends (the home answers it, or its connection fails)
// every new call fails the same way at once rather than wait out another
// deadline; after that, calls try again on a fresh connection. A stream
// connection (TCP, Unix, WebSocket) says HELLO with its first request; a
// QUIB connection has its greeting from the handshake.
//
// Reply mapping:
//   an ERROR reply         the error, its word as the code (NOT_FOUND ->
//                          NotFound, FORBIDDEN -> Forbidden, ...); the
//                          connection stays usable
//   a FATAL reply or a     the error, connection lost (the link reconnects
//   transport failure      once)
//   a malformed reply      the error; the connection stays
// GET answers with the stored packet (Packet); LIST, ADD and STORE with
// the reply text (Lines).
//
// A watch subscription runs beside its connection (a connection of its own
// on stream transports, a stream of the QUIC connection on QUIB); only a
// UDP home refuses it. Its lines wait in a channel of `capacity` lines;
// waiting for the next line has no deadline (a quiet home is no fault).

#include <chrono>
#include <memory>
#include <string>

#include "vusk/client/error.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/fsmodel/home_deadline.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/sync.hpp"

namespace vusk::fsmodel {

// The client's error as the model's: the message its display text, the
// code from the error word of ERROR and FATAL replies.
Error home_error(const client::VuskError& error);

// The thread that runs the home connections.
class HomeRuntime {
 public:
  struct State;

  static std::shared_ptr<HomeRuntime> start();
  HomeRuntime(const HomeRuntime&) = delete;
  HomeRuntime& operator=(const HomeRuntime&) = delete;
  ~HomeRuntime();  // shutdown()

  // Stops the thread. Calls waiting on it fail at once ("home link
  // closed"), and so do later ones; what was in flight is dropped. Safe to
  // call more than once, from any thread but the runtime's own.
  void shutdown();

  State& state() { return *state_; }

 private:
  HomeRuntime();
  std::unique_ptr<State> state_;
};

class ClientHome : public SyncHome {
 public:
  ClientHome(std::shared_ptr<HomeRuntime> runtime, client::ViaSpec target, client::Signer signer,
             std::chrono::milliseconds deadline = kDefaultHomeDeadline)
      : runtime_(std::move(runtime)),
        target_(std::move(target)),
        signer_(std::move(signer)),
        deadline_(deadline) {}

  Result<std::unique_ptr<HomeConnection>> connect() override;
  Result<std::unique_ptr<WatchStream>> watch(HomeConnection& connection, std::string_view prefix,
                                             std::size_t capacity) override;

 private:
  std::shared_ptr<HomeRuntime> runtime_;
  client::ViaSpec target_;
  client::Signer signer_;
  std::chrono::milliseconds deadline_;
};

// The connect and greeting at `target` that signer resolution asks for,
// within `deadline`: a failed connect is marked so, a failed HELLO is not.
GreetHome greet_home_at(std::shared_ptr<HomeRuntime> runtime, client::ViaSpec target,
                        std::chrono::milliseconds deadline = kDefaultHomeDeadline);

// What a front end keeps for its home, ended together: the runtime of its
// connections, the connector its models share, and the sync task.
class FrontEndHome {
 public:
  // Reads the deadline setting (VUSK_HOME_TIMEOUT), starts the runtime and
  // completes the signer at the home. Errors: the setting's, then those of
  // resolve_signer_key.
  static Result<std::unique_ptr<FrontEndHome>> open(client::ViaSpec target,
                                                    std::string_view signer_text);
  FrontEndHome(const FrontEndHome&) = delete;
  FrontEndHome& operator=(const FrontEndHome&) = delete;
  ~FrontEndHome();  // end()

  const client::Signer& signer() const { return signer_; }
  const std::shared_ptr<ClientHome>& connector() const { return connector_; }
  std::chrono::milliseconds deadline() const { return deadline_; }

  // Starts the sync task; once.
  void start_sync(std::shared_ptr<vuskd::repository::Repository> repository, SyncSettings settings);
  // Fails every wait at the home at once, then stops the sync task and
  // waits for its thread, which then waits on nothing but a store in
  // progress. Later home calls fail at once.
  void end();

 private:
  FrontEndHome(std::shared_ptr<HomeRuntime> runtime, client::Signer signer,
               std::shared_ptr<ClientHome> connector, std::chrono::milliseconds deadline);

  std::shared_ptr<HomeRuntime> runtime_;
  client::Signer signer_;
  std::shared_ptr<ClientHome> connector_;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<SyncTask> sync_;
};

}  // namespace vusk::fsmodel
