/*
 * Packs a streaming command's connection, request, identity, repository and blocking executor into
 * one shared Task, runs the command's handler as a coroutine on a new strand of the given
 * executor, and logs how it ended. The coroutine and its completion handler share the Task, so it
 * stays alive until both are done. run() picks the handler by command word and moves the
 * StreamOutput into it.
 */
#include "socket/streaming_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "commands/audit.hpp"
#include "commands/stream_output.hpp"
#include "commands/stream_pub.hpp"
#include "commands/stream_sub.hpp"
#include "commands/watch.hpp"

namespace vusk::vuskd::socket {
namespace {

constexpr std::string_view kWatch = wire::command::kWatch;
constexpr std::string_view kAudit = wire::command::kAudit;
constexpr std::string_view kStreamPub = wire::command::kStreamPub;
constexpr std::string_view kStreamSub = wire::command::kStreamSub;

const std::shared_ptr<spdlog::logger>& socket_log() {
  static const auto log = vusk::log::get("vuskd::socket");
  return log;
}

// Holds everything the coroutine needs; the chosen handler takes output, while repo keeps the
// repository alive for the handlers that only receive a reference to it.
struct Task {
  std::unique_ptr<commands::stream_output::StreamOutput> output;
  std::string command;
  request::ParsedRequest request;
  acl::Identity identity;
  std::shared_ptr<repository::Repository> repo;
  BlockingExecutor blocking;
};

asio::awaitable<Result<void>> run(Task& t) {
  if (t.command == kWatch) {
    co_return co_await commands::watch::handle_watch(std::move(t.output), t.request, t.identity,
                                                     *t.repo);
  }
  if (t.command == kAudit) {
    co_return co_await commands::audit::handle_audit(std::move(t.output), t.request, t.identity,
                                                     *t.repo);
  }
  if (t.command == kStreamPub) {
    co_return co_await commands::stream_pub::handle_stream_pub(
        std::move(t.output), t.request, t.identity, t.repo, t.blocking);
  }
  if (t.command == kStreamSub) {
    co_return co_await commands::stream_sub::handle_stream_sub(std::move(t.output), t.request,
                                                               t.identity, *t.repo);
  }
  // Reached for any word other than the four checked above; the completion handler then logs this
  // failure like any other.
  co_return fail("not a streaming command");
}

}  // namespace

bool is_streaming_command(std::string_view word) {
  return word == kWatch || word == kAudit || word == kStreamPub || word == kStreamSub;
}

void spawn_streaming_task(const asio::any_io_executor& executor, SessionStream stream,
                          std::string unread, std::string command,
                          request::ParsedRequest request, acl::Identity identity,
                          std::shared_ptr<repository::Repository> repo,
                          BlockingExecutor blocking) {
  auto task = std::make_shared<Task>(Task{
      std::make_unique<commands::stream_output::StreamOutput>(std::move(stream), std::move(unread)),
      std::move(command), std::move(request), std::move(identity), std::move(repo), blocking});
  // The strand keeps the task's handlers from running at the same time, even when the executor is
  // served by several threads.
  asio::co_spawn(
      asio::make_strand(executor),
      [task]() -> asio::awaitable<Result<void>> { co_return co_await run(*task); },
      [task](std::exception_ptr exception, Result<void> result) {
        // An exception carries no message here, so only the command word is logged; a successful
        // end logs nothing.
        if (exception) {
          vusk::log::error(*socket_log(), "{} error: stopped by an exception", task->command);
        } else if (!result) {
          vusk::log::error(*socket_log(), "{} error: {}", task->command,
                           result.error().message());
        }
      });
}

}  // namespace vusk::vuskd::socket
