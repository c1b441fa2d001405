#pragma once
// The home link and the sync task over the client library's blocking
// connections, shared by both programs.
//
// A connection is one blocking Client that greets on its first request.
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
// A watch subscription runs on its own connection (the one `connect` gave)
// with a reader thread that fills a channel of at most `capacity` lines;
// the stream ends on the close line, an empty line, FATAL, or a failure.
// Watching needs a TCP, Unix or WebSocket home ("watch is not supported
// over {scheme}" otherwise), so the reader can be woken when the stream is
// dropped.

#include <memory>
#include <string>

#include "vusk/client/error.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/sync.hpp"

namespace vusk::fsmodel {

// The client's error as the model's: the message its display text, the
// code from the error word of ERROR and FATAL replies.
Error home_error(const client::VuskError& error);

class ClientHome : public SyncHome {
 public:
  ClientHome(client::ViaSpec target, client::Signer signer)
      : target_(std::move(target)), signer_(std::move(signer)) {}

  Result<std::unique_ptr<HomeConnection>> connect() override;
  Result<std::unique_ptr<WatchStream>> watch(HomeConnection& connection, std::string_view prefix,
                                             std::size_t capacity) override;

 private:
  client::ViaSpec target_;
  client::Signer signer_;
};

// The blocking connect and HELLO at `target` that signer resolution asks
// for: a failed connect is marked so, a failed HELLO is not.
GreetHome greet_home_at(client::ViaSpec target);

}  // namespace vusk::fsmodel
