#include "vusk/fsmodel/client_home.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "vusk/client/async/connection.hpp"
#include "vusk/client/async/line_channel.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::fsmodel {

namespace async = client::async_io;
using Clock = std::chrono::steady_clock;

struct HomeRuntime::State {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::once_flag stopped;
  // Guards `closed`, `ran_out` and every call's slot; `finished` tells the
  // waiting threads that one of them changed.
  std::mutex mutex;
  std::condition_variable finished;
  bool closed = false;
  bool ran_out = false;  // the thread's io_context had no more work
  std::uint64_t marks = 0;  // shutdown's markers that have run
  // Calls given up on whose operation has not ended yet: while there is
  // one, the home has not answered it, and a new call fails at once
  // instead of waiting out a deadline of its own. Once it ends (the home
  // answered, or the connection failed), later calls try again.
  int unanswered = 0;
  // Every connection opened, so shutdown can close those still open (on
  // the runtime's thread only).
  std::vector<std::weak_ptr<client::async_io::AnyConnection>> opened;
};

namespace {

bool loses_connection(const client::VuskError& error) {
  return error.is(client::VuskError::Kind::Connection) || error.is(client::VuskError::Kind::Fatal);
}

// How many steps, each waited for at most kShutdownGrace, shutdown lets
// the closed connections' tasks take to finish.
constexpr int kShutdownRounds = 64;
constexpr std::chrono::milliseconds kShutdownGrace{500};

Error closed_error() { return Error("home link closed"); }

Error timeout_error(std::chrono::milliseconds deadline) {
  return Error(fmt::format("no answer from the home within {}", deadline_text(deadline)));
}

// How a blocking call on the runtime ended. Unanswered: not started, as
// an earlier call given up on still waits for the home.
enum class CallEnd { Done, TimedOut, Unanswered, Closed };

template <class T>
struct CallOutcome {
  CallEnd end = CallEnd::Closed;
  std::optional<T> value;
};

// Runs `op` on the runtime's thread and waits for its value, at most until
// `until` when given. A call given up on keeps running there, counted as
// unanswered until it ends; its value is dropped.
template <class T, class Op>
CallOutcome<T> run_on(HomeRuntime::State& rt, Op op, std::optional<Clock::time_point> until) {
  struct Slot {
    std::optional<T> value;
    bool failed = false;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(rt.mutex);
    if (rt.closed) return {};
    if (until && rt.unanswered > 0) return {CallEnd::Unanswered, std::nullopt};
  }
  HomeRuntime::State* state = &rt;
  // Under the lock: the value, or the end of an abandoned call.
  auto finish = [slot, state](std::optional<T> value) {
    {
      std::lock_guard lock(state->mutex);
      if (slot->abandoned) {
        --state->unanswered;
      } else if (value) {
        slot->value = std::move(value);
      } else {
        slot->failed = true;
      }
    }
    state->finished.notify_all();
  };
  asio::co_spawn(
      rt.io,
      [op = std::move(op), finish]() mutable -> asio::awaitable<void> {
        auto operation = op();
        T value = co_await std::move(operation);
        finish(std::move(value));
      },
      [finish](std::exception_ptr e) {
        if (e) finish(std::nullopt);
      });
  std::unique_lock lock(rt.mutex);
  auto ready = [&] { return slot->value || slot->failed || rt.closed; };
  if (until) {
    if (!rt.finished.wait_until(lock, *until, ready)) {
      slot->abandoned = true;
      ++rt.unanswered;
      return {CallEnd::TimedOut, std::nullopt};
    }
  } else {
    rt.finished.wait(lock, ready);
  }
  if (!slot->value) return {};
  return {CallEnd::Done, std::move(slot->value)};
}

// A timed-out or unanswered call fails with this; anything else is
// closed_error().
Error unfinished_error(CallEnd end, std::chrono::milliseconds deadline) {
  return end == CallEnd::Closed ? closed_error() : timeout_error(deadline);
}

// Hands `object` to the runtime's thread, where it is destroyed (after
// `last`, when given, has run on it): what a connection holds is only
// ever touched there.
template <class P, class F>
void dispose_on(HomeRuntime::State& rt, std::shared_ptr<P> object, F last) {
  if (!object) return;
  asio::post(rt.io, [object = std::move(object), last = std::move(last)]() mutable { last(*object); });
}

async::VuskRequest to_async(const HomeRequest& request) {
  using Command = HomeRequest::Command;
  switch (request.command) {
    case Command::Get:
      return {async::VuskRequest::Get{request.args}};
    case Command::List:
      return {async::VuskRequest::List{request.args}};
    case Command::Add:
      return {async::VuskRequest::Add{request.args, std::string(request.data)}};
    case Command::Store:
      return {async::VuskRequest::Store{std::string(request.data)}};
  }
  return {async::VuskRequest::Get{request.args}};
}

HomeReply from_async(async::VuskResponse response) {
  if (auto* packet = std::get_if<async::VuskResponse::Packet>(&response.kind)) {
    return {HomeReply::Kind::Packet, std::move(packet->bytes), "Packet"};
  }
  if (auto* lines = std::get_if<async::VuskResponse::Lines>(&response.kind)) {
    return {HomeReply::Kind::Lines, std::move(lines->text), "Lines"};
  }
  if (std::holds_alternative<async::VuskResponse::Exchange>(response.kind)) {
    return {HomeReply::Kind::Other, {}, "Exchange"};
  }
  if (std::holds_alternative<async::VuskResponse::Empty>(response.kind)) {
    return {HomeReply::Kind::Other, {}, "Empty"};
  }
  return {HomeReply::Kind::Other, {}, "Greeting"};
}

using SharedConnection = std::shared_ptr<async::AnyConnection>;

class ClientConnection : public HomeConnection {
 public:
  ClientConnection(std::shared_ptr<HomeRuntime> runtime, SharedConnection connection,
                   std::chrono::milliseconds deadline)
      : runtime_(std::move(runtime)), connection_(std::move(connection)), deadline_(deadline) {}

  // A connection whose request was given up on stays open for it: the
  // request's end tells that the home answers again.
  ~ClientConnection() override {
    dispose_on(runtime_->state(), std::move(connection_), [abandoned = abandoned_](async::AnyConnection& c) {
      if (!abandoned) c.close();
    });
  }

  HomeOutcome send(const HomeRequest& request) override {
    if (!usable_) return {Unexpected(Error("connection error: connection given up")), true};
    auto op = [connection = connection_, request = to_async(request)]() mutable
        -> asio::awaitable<client::ClientResult<async::VuskResponse>> {
      auto reply = co_await connection->send(std::move(request));
      co_return reply;
    };
    auto outcome = run_on<client::ClientResult<async::VuskResponse>>(runtime_->state(), std::move(op),
                                                                     Clock::now() + deadline_);
    if (outcome.end == CallEnd::TimedOut) {
      usable_ = false;
      abandoned_ = true;
      HomeOutcome out{Unexpected(timeout_error(deadline_)), true};
      out.timed_out = true;
      return out;
    }
    // Nothing was sent: the connection is as it was.
    if (outcome.end == CallEnd::Unanswered) return {Unexpected(timeout_error(deadline_)), false};
    if (outcome.end == CallEnd::Closed) {
      usable_ = false;
      return {Unexpected(closed_error()), true};
    }
    client::ClientResult<async::VuskResponse>& reply = *outcome.value;
    if (reply) return {from_async(std::move(*reply)), false};
    const bool lost = loses_connection(reply.error());
    if (lost) usable_ = false;
    return {Unexpected(home_error(reply.error())), lost};
  }

  bool usable() const override { return usable_; }

  const SharedConnection& connection() const { return connection_; }

 private:
  std::shared_ptr<HomeRuntime> runtime_;
  SharedConnection connection_;  // used on the runtime's thread only
  std::chrono::milliseconds deadline_;
  bool usable_ = true;
  bool abandoned_ = false;
};

// What one wait for a line gives: a line, or the end with its reason.
struct NextLine {
  std::optional<std::string> line;
  std::optional<client::VuskError> reason;
};

class ClientWatchStream : public WatchStream {
 public:
  ClientWatchStream(std::shared_ptr<HomeRuntime> runtime, std::shared_ptr<async::LineReceiver> lines)
      : runtime_(std::move(runtime)), lines_(std::move(lines)) {}

  // Dropping the receiving end ends the subscription at its next line.
  ~ClientWatchStream() override {
    dispose_on(runtime_->state(), std::move(lines_), [](async::LineReceiver&) {});
  }

  Result<std::optional<std::string>> next() override {
    auto op = [lines = lines_]() -> asio::awaitable<NextLine> {
      auto line = co_await lines->receive();
      if (line) co_return NextLine{std::move(line), std::nullopt};
      co_return NextLine{std::nullopt, lines->end_reason()};
    };
    auto outcome = run_on<NextLine>(runtime_->state(), std::move(op), std::nullopt);
    if (outcome.end != CallEnd::Done) return Unexpected(closed_error());
    NextLine& next = *outcome.value;
    if (next.line) return std::move(next.line);
    if (next.reason) return Unexpected(home_error(*next.reason));
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<HomeRuntime> runtime_;
  std::shared_ptr<async::LineReceiver> lines_;  // used on the runtime's thread only
};

// Connects within the deadline; a failure to connect is the client's error.
Result<SharedConnection> open_connection(HomeRuntime& runtime, const client::ViaSpec& target,
                                         const client::Signer& signer,
                                         std::chrono::milliseconds deadline) {
  HomeRuntime::State* state = &runtime.state();
  auto op = [target, signer, state]() -> asio::awaitable<client::ClientResult<SharedConnection>> {
    auto connected = co_await async::connect_via(target, signer);
    if (!connected) co_return client::client_fail(std::move(connected).error());
    auto shared = std::make_shared<async::AnyConnection>(std::move(*connected));
    std::erase_if(state->opened, [](const auto& weak) { return weak.expired(); });
    state->opened.push_back(shared);
    co_return shared;
  };
  auto outcome = run_on<client::ClientResult<SharedConnection>>(runtime.state(), std::move(op),
                                                                Clock::now() + deadline);
  if (outcome.end != CallEnd::Done) return Unexpected(unfinished_error(outcome.end, deadline));
  if (!*outcome.value) return Unexpected(home_error(outcome.value->error()));
  return std::move(**outcome.value);
}

}  // namespace

Error home_error(const client::VuskError& error) { return error.to_error(); }

HomeRuntime::HomeRuntime() : state_(std::make_unique<State>()) {}

std::shared_ptr<HomeRuntime> HomeRuntime::start() {
  std::shared_ptr<HomeRuntime> runtime(new HomeRuntime());
  State* state = runtime->state_.get();
  state->thread = std::thread([state] {
    state->io.run();
    {
      std::lock_guard lock(state->mutex);
      state->ran_out = true;
    }
    state->finished.notify_all();
  });
  return runtime;
}

HomeRuntime::~HomeRuntime() {
  shutdown();
  // What was still in flight goes with the io_context, before the state.
}

void HomeRuntime::shutdown() {
  State& s = *state_;
  std::call_once(s.stopped, [&s] {
    {
      std::lock_guard lock(s.mutex);
      s.closed = true;
    }
    s.finished.notify_all();
    // Closing the connections fails what waits on them, so their tasks
    // end and let go of what they hold (a QUIB connection keeps the
    // handlers of its waiting operations itself). A connection still
    // being made, or a watch's own connection, may wait on: it is
    // dropped with the io_context.
    asio::post(s.io, [&s] {
      for (const auto& weak : s.opened) {
        if (auto connection = weak.lock()) connection->close();
      }
      s.opened.clear();
    });
    s.work.reset();
    // Each round lets what the closes set off go one step further (a
    // failed operation's handler, the coroutine it resumes, the channel
    // it closes, ...); a marker posted behind it tells when it has run.
    for (int round = 0; round < kShutdownRounds; ++round) {
      std::unique_lock lock(s.mutex);
      if (s.ran_out) break;
      const std::uint64_t seen = s.marks;
      lock.unlock();
      asio::post(s.io, [&s] {
        {
          std::lock_guard marked(s.mutex);
          ++s.marks;
        }
        s.finished.notify_all();
      });
      lock.lock();
      if (!s.finished.wait_for(lock, kShutdownGrace, [&] { return s.ran_out || s.marks > seen; })) break;
    }
    s.io.stop();
    if (s.thread.joinable()) s.thread.join();
  });
}

Result<std::unique_ptr<HomeConnection>> ClientHome::connect() {
  VUSK_ASSIGN_OR_RETURN(SharedConnection connection, open_connection(*runtime_, target_, signer_, deadline_));
  return std::unique_ptr<HomeConnection>(
      std::make_unique<ClientConnection>(runtime_, std::move(connection), deadline_));
}

Result<std::unique_ptr<WatchStream>> ClientHome::watch(HomeConnection& connection, std::string_view prefix,
                                                       std::size_t capacity) {
  auto* conn = dynamic_cast<ClientConnection*>(&connection);
  if (conn == nullptr) return fail("not a connection of this home");
  using Subscribed = client::ClientResult<std::shared_ptr<async::LineReceiver>>;
  auto op = [c = conn->connection(), prefix = std::string(prefix), capacity]() -> asio::awaitable<Subscribed> {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = async::make_line_channel(executor, capacity == 0 ? 1 : capacity);
    auto watched = c->watch(prefix, std::move(sender));
    if (!watched) co_return client::client_fail(std::move(watched).error());
    co_return std::make_shared<async::LineReceiver>(std::move(receiver));
  };
  auto outcome = run_on<Subscribed>(runtime_->state(), std::move(op), Clock::now() + deadline_);
  if (outcome.end != CallEnd::Done) return Unexpected(unfinished_error(outcome.end, deadline_));
  if (!*outcome.value) return Unexpected(home_error(outcome.value->error()));
  return std::unique_ptr<WatchStream>(std::make_unique<ClientWatchStream>(runtime_, std::move(**outcome.value)));
}

GreetHome greet_home_at(std::shared_ptr<HomeRuntime> runtime, client::ViaSpec target,
                        std::chrono::milliseconds deadline) {
  return [runtime = std::move(runtime), target = std::move(target),
          deadline](const client::Signer& signer) -> Result<client::Signer, GreetFailure> {
    const Clock::time_point until = Clock::now() + deadline;
    auto connection = open_connection(*runtime, target, signer, deadline);
    if (!connection) return Unexpected(GreetFailure{true, std::move(connection).error()});
    using Greeted = client::ClientResult<client::Signer>;
    auto op = [c = *connection, signer = client::Signer(signer)]() mutable -> asio::awaitable<Greeted> {
      async::VuskRequest hello{async::VuskRequest::Hello{}};
      auto reply = co_await c->send(std::move(hello));
      if (!reply) co_return client::client_fail(std::move(reply).error());
      auto* greeting = std::get_if<std::shared_ptr<client::Greeting>>(&reply->kind);
      if (greeting == nullptr || !*greeting) co_return client::packet_fail("HELLO gave no greeting");
      auto resolved = signer.resolve(**greeting);
      if (!resolved) co_return client::client_fail(std::move(resolved).error());
      co_return std::move(signer);
    };
    auto outcome = run_on<Greeted>(runtime->state(), std::move(op), until);
    dispose_on(runtime->state(), std::move(*connection), [](async::AnyConnection& c) { c.close(); });
    if (outcome.end != CallEnd::Done) {
      return Unexpected(GreetFailure{false, unfinished_error(outcome.end, deadline)});
    }
    if (!*outcome.value) return Unexpected(GreetFailure{false, home_error(outcome.value->error())});
    return std::move(**outcome.value);
  };
}

Result<std::unique_ptr<FrontEndHome>> FrontEndHome::open(client::ViaSpec target,
                                                         std::string_view signer_text) {
  VUSK_ASSIGN_OR_RETURN(const std::chrono::milliseconds deadline, home_deadline_from_environment());
  std::shared_ptr<HomeRuntime> runtime = HomeRuntime::start();
  VUSK_ASSIGN_OR_RETURN(client::Signer signer,
                        resolve_signer_key(signer_text, greet_home_at(runtime, target, deadline)));
  auto connector = std::make_shared<ClientHome>(runtime, std::move(target), signer, deadline);
  return std::unique_ptr<FrontEndHome>(
      new FrontEndHome(std::move(runtime), std::move(signer), std::move(connector), deadline));
}

FrontEndHome::FrontEndHome(std::shared_ptr<HomeRuntime> runtime, client::Signer signer,
                           std::shared_ptr<ClientHome> connector, std::chrono::milliseconds deadline)
    : runtime_(std::move(runtime)),
      signer_(std::move(signer)),
      connector_(std::move(connector)),
      deadline_(deadline) {}

FrontEndHome::~FrontEndHome() { end(); }

void FrontEndHome::start_sync(std::shared_ptr<vuskd::repository::Repository> repository,
                              SyncSettings settings) {
  if (sync_) return;
  sync_ = std::make_unique<SyncTask>(connector_, std::move(repository), std::move(settings));
}

void FrontEndHome::end() {
  runtime_->shutdown();
  sync_.reset();
}

}  // namespace vusk::fsmodel
