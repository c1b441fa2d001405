#pragma once
// Serve mode: a TCP server answering GET and EXCHANGE for http coordinates
// by fetching them. One coroutine per connection on the caller's
// single-threaded io_context; a fetch waiting on a web server holds up no
// other connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "vusk/tolvd/command_line.hpp"

namespace vusk::tolvd {

// Shared read-only by every connection.
struct ServeConfig {
  std::string repo_name;
  std::string signing_key;
  std::string verification_key;
  FetchOptions fetch;
  std::chrono::milliseconds head_timeout{30000};
};

// Checks the key, binds, writes "VUSK_BIND=<address>" to standard output
// and accepts for good: after a failed accept (out of descriptors, say) it
// waits 10 ms and accepts again. Errors: the key messages, "invalid bind
// port: {}", "bind {}: {}", "local_addr: {}".
asio::awaitable<Result<void>> run_serve(ServeArgs args);

// How a server started from code announces itself: the bind line on
// standard output, the bound port to `on_ready`, or both.
struct ServeStart {
  bool print_bind_line = true;
  std::function<void(std::uint16_t port)> on_ready;
};
// run_serve with the announcement chosen by the caller.
asio::awaitable<Result<void>> run_serve_with(ServeArgs args, ServeStart start);

}  // namespace vusk::tolvd
