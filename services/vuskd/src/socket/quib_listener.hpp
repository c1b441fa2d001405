#pragma once
// The QUIB listener: a QUIC endpoint whose handshake carries the daemon's
// greeting (Repo-Name, Seal-By, PHC, Format, Transport, Command; no
// Session-ID), built once when the listener is added. Every bidirectional
// stream a client opens runs one session, greeted already with the
// connection's "Q#" session id.
//
// Failures of building: "ring0 keys required for QUIB listener",
// "failed to decode ring0 secret key: <e>", the packet builder's message,
// "failed to create QUIB endpoint".

#include <memory>

#include "vusk/common/result.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_task.hpp"

namespace asio {
class io_context;
}

namespace vusk::vuskd::socket {

// Starts serving on the bound UDP socket of `listener`.
Result<std::shared_ptr<ListenerTask>> start_quib_listener(BoundListener listener,
                                                          asio::io_context& io,
                                                          const ServeContext& context);

}  // namespace vusk::vuskd::socket
