#pragma once
// Session: serves one connection, one request at a time. It frames a
// request, parses it, applies the session rules (greeting, stateless,
// Null, disabled words), has it authenticated and dispatched on the
// blocking pool, writes the reply and reads the next request. The next
// request is read only after the reply to the previous one was written.
//
// Replies of the session itself:
//   framing error                    FATAL INVALID <message>, session ends
//   request does not parse           ERROR INVALID <outermost message>
//   no greeting, stateless request
//     other than GET, LIST, HEADERS  ERROR FORBIDDEN stateless requests only allow GET, LIST, HEADERS
//   no greeting, other non-HELLO     ERROR HELLO_REQUIRED send 🖧HELLO first
//   Null request other than HELLO    ERROR FORBIDDEN only 🖧HELLO is allowed for Null packets
//   disabled command word            ERROR INVALID command disabled: <word>
//   authentication fails             ERROR UNAUTHORIZED <message>
//   dispatcher fails                 FATAL INTERNAL <message>, session ends
// An end of stream before a request's first byte ends the session without
// a reply.
//
// Limits of the intake (set in the ListenerConfig): the session holds its
// request bytes inside the daemon-wide request budget, and stops reading
// while the budget has no room for the next read; a connection whose first
// request is not complete within the first-request time-out is closed
// without a reply (later requests are not timed: an idle session after a
// first request stays open).
//
// Concurrency: the session is one coroutine on its own strand; it hands
// authentication and dispatch to the blocking pool, one call at a time,
// and waits for each. A small reply of a byte stream (TCP, Unix) is sent
// by the pool thread itself while the socket takes it at once; the session
// then resumes when the next request's bytes arrive, so its thread wakes
// once per request, not twice. Bytes read past the end of a request stay
// in the session's buffer for the next one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vusk/common/result.hpp"
#include "commands/greeting.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/request/framing.hpp"
#include "socket/blocking_executor.hpp"
#include "socket/listener_config.hpp"
#include "socket/reply_key.hpp"
#include "socket/request_budget.hpp"
#include "socket/session_stream.hpp"

namespace vusk::vuskd::socket {

// Bytes asked of the stream per read.
inline constexpr std::size_t kSessionReadChunk = 65536;
// The most request bytes one session holds at once: a largest request and
// one read past its end.
inline constexpr std::uint64_t kSessionMaxHeld =
    request::kMaxRequestBytes + 2 * kSessionReadChunk;

class Session {
 public:
  Session(SessionStream stream, std::shared_ptr<repository::Repository> repo,
          std::shared_ptr<const ListenerConfig> config,
          std::optional<commands::SessionGreeting> greeting, BlockingExecutor blocking);

  // Runs until the session ends; an error only when the stream went
  // missing or an ERROR reply of the session rules could not be written.
  asio::awaitable<Result<void>> run();

  // Writes all bytes ("missing session stream" when it was taken over).
  asio::awaitable<Result<void>> write_bytes(std::string_view bytes);
  asio::awaitable<Result<void>> write_error(std::string_view type, std::string_view detail);
  asio::awaitable<Result<void>> write_fatal(std::string_view type, std::string_view detail);

  // When the first request must be complete, if not `timeout` after the
  // session starts (a WebSocket's handshake counts against it).
  void first_request_by(std::chrono::steady_clock::time_point deadline) {
    first_request_deadline_ = deadline;
  }

  // Where a streaming command's task runs once it takes the connection
  // over; by default the session's own executor.
  void streams_on(asio::any_io_executor executor) { streams_ = std::move(executor); }

 private:
  struct FirstRequestWatch;
  void first_request_expired();
  // Gives back the budget of what was handled, keeping the unframed bytes.
  void release_handled();

  // One framed request; nothing at a clean end of the stream.
  asio::awaitable<Result<std::optional<std::string>>> read_request();

  std::optional<SessionStream> stream_;
  std::optional<commands::SessionGreeting> greeting_;
  std::shared_ptr<repository::Repository> repo_;
  std::shared_ptr<const ListenerConfig> config_;
  BlockingExecutor blocking_;
  ReplyKeyCache keys_;
  std::unique_ptr<char[]> in_;  // bytes read and not yet framed: [in_begin_, in_end_)
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::optional<RequestBudget::Holder> budget_;
  std::optional<std::chrono::steady_clock::time_point> first_request_deadline_;
  std::optional<asio::any_io_executor> streams_;
  bool first_request_seen_ = false;
  bool readable_ = false;  // the stream was just seen to have bytes to read
  bool timed_out_ = false;
};

// Starts a session on a strand of its own over `executor` and logs its
// error as "Client error: {}" (target vuskd::socket). A streaming command's
// task runs on `streams` when given.
void spawn_session(const asio::any_io_executor& executor, SessionStream stream,
                   std::shared_ptr<repository::Repository> repo,
                   std::shared_ptr<const ListenerConfig> config,
                   std::optional<commands::SessionGreeting> greeting, BlockingExecutor blocking,
                   std::optional<asio::any_io_executor> streams = std::nullopt);

}  // namespace vusk::vuskd::socket
