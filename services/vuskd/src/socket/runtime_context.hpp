#pragma once
// RuntimeContext: an io_context whose pending work can be let go before the
// context itself is destroyed.
//
// The daemon runs several runtimes (the main one and the session threads'),
// and work pending on one can own objects of another: a connection a
// streaming task took over keeps its socket on a session thread while the
// task awaits it on the main runtime, with timers of the main runtime in its
// frame. Destroying the runtimes one after the other would destroy such work
// after the other runtime's services are gone. Abandoning every runtime's
// pending work first, while all of them still exist, does not.

#include <asio/io_context.hpp>

namespace vusk::vuskd::socket {

class RuntimeContext : public asio::io_context {
 public:
  using asio::io_context::io_context;

  // Destroys every handler still queued or waiting on an I/O object. Call
  // only once nothing runs the context any more; the destructor does the
  // same again and finds nothing left.
  void abandon_pending() { shutdown(); }
};

}  // namespace vusk::vuskd::socket
