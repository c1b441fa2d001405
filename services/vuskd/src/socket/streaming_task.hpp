#pragma once
// The streaming task: after a streaming command ("🖧WATCH", "🖧AUDIT",
// "🖧STREAM_PUB", "🖧STREAM_SUB") the session hands its connection here
// and ends. The task runs the command's handler on the connection and is
// never joined; a handler failure is logged as "{} error: {}" (target
// vuskd::socket) with the command word, and nothing is written for it.
// Whatever the task still owns at its end is released, which closes a
// connection not handed on to an event loop or the relay.

#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/parse_request.hpp"
#include "socket/blocking_executor.hpp"
#include "socket/session_stream.hpp"

namespace vusk::vuskd::socket {

// True for the four words whose connection a streaming task takes over.
bool is_streaming_command(std::string_view word);

// `unread` holds the bytes the session read past the request; the handler
// reads them before the stream's own.
void spawn_streaming_task(const asio::any_io_executor& executor, SessionStream stream,
                          std::string unread, std::string command,
                          request::ParsedRequest request, acl::Identity identity,
                          std::shared_ptr<repository::Repository> repo,
                          BlockingExecutor blocking);

}  // namespace vusk::vuskd::socket
