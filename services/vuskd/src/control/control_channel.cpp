/*
 * Runs the line-by-line control loop over a descriptor. LineReader splits the input into lines,
 * parse_listener_control_line turns each line into a ControlCommand, and answer posts that command
 * to the listener manager and blocks until the manager replies. A listen binds its sockets on this
 * thread before being posted, so bind errors are answered without the manager. Each output line
 * goes through emit_control_line, which a process-wide mutex serialises. The loop stops at end of
 * input, a read error, a line that is not UTF-8, or a failed write.
 */
#include "control/control_channel.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"
#include "control/control_request.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_manager.hpp"

namespace vusk::vuskd::control {
namespace {

constexpr std::size_t kReadChunk = 8192;

// Reads lines of a descriptor; a line ends at LF, a CR before it dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or nothing at the end of input or a read error.
  std::optional<std::string> next() {
    while (true) {
      // The search starts at scanned_, skipping bytes already known to hold no LF, so a long line
      // arriving in many chunks is not rescanned from the start each time.
      const std::size_t lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      // At end of input, a last line without an LF is still returned. An empty buffer ends the
      // sequence.
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[kReadChunk];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // An interrupted read is retried rather than treated as a read error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  // Index in buffer_ below which no LF has been found; reset to 0 whenever bytes are removed from
  // the front.
  std::size_t scanned_ = 0;
  // Set once read returns 0; later calls only drain buffer_ and never read again.
  bool eof_ = false;
};

// A function-local static, so the mutex is constructed on first use by emit_control_line.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// The answer to one parsed line, as output lines.
std::vector<std::string> answer(const ControlCommand& command, const std::string& repo_dir,
                                const std::weak_ptr<socket::ManagerInbox>& inbox) {
  socket::ListenerCommand request;
  request.text = command.text;
  switch (command.kind) {
    case ControlCommand::Kind::Listen: {
      request.kind = socket::ListenerCommand::Kind::Listen;
      // Binding happens here, before the manager sees the request; a bind failure becomes a single
      // VUSKD_ERROR line and nothing is posted.
      auto bound = socket::bind_listeners({command.text}, repo_dir);
      if (!bound) return {error_line(bound.error().message())};
      request.bound = std::move(*bound);
      break;
    }
    case ControlCommand::Kind::Unlisten:
      request.kind = socket::ListenerCommand::Kind::Unlisten;
      break;
    case ControlCommand::Kind::Advertise:
      request.kind = socket::ListenerCommand::Kind::Advertise;
      request.public_text = command.public_via;
      break;
  }
  // The future is taken while `request` is still intact, because `request` is moved into the
  // manager below.
  std::future<socket::CommandReply> reply = request.reply->get_future();
  auto manager = inbox.lock();
  // The inbox is held weakly; if the manager is already gone, the line gets an error instead of a
  // reply that would never come.
  if (!manager) return {error_line("listener manager unavailable")};
  manager->command(std::move(request));
  // The strong reference is dropped before blocking, so this thread does not keep the manager
  // alive while it waits.
  manager.reset();
  socket::CommandReply result = [&]() -> socket::CommandReply {
    try {
      // Blocks until the manager sets the reply. A promise destroyed unset raises future_error,
      // which is turned into an error line here.
      return reply.get();
    } catch (const std::future_error&) {
      return fail("listener manager dropped response");
    }
  }();
  if (!result) return {error_line(result.error().message())};
  return success_lines(command, *result);
}

}  // namespace

bool emit_control_line(const std::string& line) {
  std::lock_guard lock(output_mutex());
  const std::string text = line + "\n";
  // The flush runs even after a short write; only the fwrite count decides the result.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  std::fflush(stdout);
  return written;
}

void run_listener_control(int input_fd, std::string repo_dir,
                          std::weak_ptr<socket::ManagerInbox> inbox) {
  LineReader reader(input_fd);
  while (auto line = reader.next()) {
    // A line that is not UTF-8 ends the whole channel, not just that line.
    if (!is_valid_utf8(*line)) return;
    // Blank lines are skipped without an answer. A lone CR counts as blank, since LineReader drops
    // it.
    if (line->empty()) continue;
    auto command = parse_listener_control_line(*line);
    const std::vector<std::string> out =
        command ? answer(*command, repo_dir, inbox) : std::vector<std::string>{error_line(command.error().message())};
    for (const std::string& l : out) {
      // A failed write to standard output stops the loop; the remaining lines of the answer are
      // not attempted.
      if (!emit_control_line(l)) return;
    }
  }
}

}  // namespace vusk::vuskd::control
