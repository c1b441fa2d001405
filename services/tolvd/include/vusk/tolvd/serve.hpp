#pragma once
// Serve mode: a TCP server answering GET and EXCHANGE for http coordinates
// by fetching them. One coroutine per connection on the caller's
// single-threaded io_context; a fetch waiting on a web server holds up no
// other connection.
#include <cstdint>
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
};

// Checks the key, binds, writes "VUSK_BIND=<address>" to standard output
// and accepts until accepting fails. Errors: the key messages, "invalid
// bind port: {}", "bind {}: {}", "local_addr: {}", "accept: {}".
asio::awaitable<Result<void>> run_serve(ServeArgs args);

}  // namespace vusk::tolvd
