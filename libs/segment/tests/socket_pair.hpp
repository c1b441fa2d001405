#pragma once
// Test support for the event loops: an io_context on its own thread, and
// connected local socket pairs whose one end is a SocketOutput handed to a
// loop while the test reads and writes the other end as a client would.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "vusk/segment/socket_output.hpp"

namespace vusk::segment::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kReadLimit = 60s;

class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The client's end of a subscriber connection. Reads wait at most `limit`
// so that a missing byte fails the test instead of hanging it. The default
// is generous: a loop under test may sit behind ticks that probe hundreds of
// subscribers, which on a loaded machine takes seconds.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Peer& operator=(Peer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Peer() { close(); }

  // Up to n bytes; fewer only at end of stream or when the limit ran out.
  std::string read(std::size_t n, std::chrono::milliseconds limit = kReadLimit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      if (!wait_readable(deadline)) break;
      char buf[65536];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  struct Drained {
    std::string bytes;
    bool eof = false;
  };
  // Everything until end of stream, or until the limit runs out.
  Drained read_to_eof(std::chrono::milliseconds limit = kReadLimit) {
    Drained out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (wait_readable(deadline)) {
      char buf[65536];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) {
        out.eof = got == 0;
        break;
      }
      out.bytes.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  // Waits, reading nothing, until the other end has closed the connection;
  // false when the limit ran out first.
  bool wait_hangup(std::chrono::milliseconds limit = kReadLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
          (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
        return true;
      }
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
};

struct Connection {
  std::unique_ptr<SubscriberOutput> output;
  Peer peer;
};

inline Connection connect_pair(asio::io_context& context) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, Peer(-1)};
  asio::generic::stream_protocol::socket socket(context);
  socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  return {std::make_unique<SocketOutput>(std::move(socket)), Peer(fds[1])};
}

// A subscriber output whose writes wait for the reader however long it
// takes: a loop's write timeout cancels nothing while a write is in
// progress, while probes (reads) are still cancelled as usual. It gives the
// healthy reader of a stuck-reader test progress that does not depend on
// how busy the machine is, so only the stuck one meets the timeout.
class PatientOutput final : public SubscriberOutput {
 public:
  explicit PatientOutput(std::unique_ptr<SubscriberOutput> inner) : inner_(std::move(inner)) {}

  asio::awaitable<IoResult> read(asio::mutable_buffer buffer) override {
    co_return co_await inner_->read(buffer);
  }
  asio::awaitable<IoResult> write(asio::const_buffer buffer) override {
    writing_ = true;
    const IoResult r = co_await inner_->write(buffer);
    writing_ = false;
    co_return r;
  }
  asio::awaitable<std::error_code> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<std::error_code> shutdown() override { co_return co_await inner_->shutdown(); }
  asio::awaitable<IoResult> write_vectored(std::span<const asio::const_buffer> buffers) override {
    writing_ = true;
    const IoResult r = co_await inner_->write_vectored(buffers);
    writing_ = false;
    co_return r;
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  asio::awaitable<std::error_code> shutdown_write() override {
    co_return co_await inner_->shutdown_write();
  }
  // Runs on the loop's executor, as every operation does: no lock needed.
  void cancel() override {
    if (!writing_) inner_->cancel();
  }

 private:
  std::unique_ptr<SubscriberOutput> inner_;
  bool writing_ = false;
};

inline Connection connect_patient_pair(asio::io_context& context) {
  auto [output, peer] = connect_pair(context);
  return {std::make_unique<PatientOutput>(std::move(output)), std::move(peer)};
}

}  // namespace vusk::segment::testing
