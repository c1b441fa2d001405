#pragma once
// A channel carrying one value from a run to the code that embeds it: the
// mounted point once the filesystem is visible, or an error text. Either
// side may go first; a side that is dropped closes the channel.

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vusk::fuse {

struct InProcessRuntimeReady {
  std::string mount_point;  // exactly as configured
};

using Readiness = std::variant<InProcessRuntimeReady, std::string>;

struct ReadinessState;

class ReadinessSender {
 public:
  explicit ReadinessSender(std::shared_ptr<ReadinessState> state) : state_(std::move(state)) {}
  ReadinessSender(ReadinessSender&&) = default;
  ReadinessSender& operator=(ReadinessSender&&) = default;
  ~ReadinessSender();
  // False when the receiver is gone. The channel holds the one value.
  bool send(Readiness value);

 private:
  std::shared_ptr<ReadinessState> state_;
};

class ReadinessReceiver {
 public:
  explicit ReadinessReceiver(std::shared_ptr<ReadinessState> state) : state_(std::move(state)) {}
  ReadinessReceiver(ReadinessReceiver&&) = default;
  ReadinessReceiver& operator=(ReadinessReceiver&&) = default;
  ~ReadinessReceiver();
  // Waits for the value; none when the sender went without sending.
  std::optional<Readiness> receive();

 private:
  std::shared_ptr<ReadinessState> state_;
};

struct ReadinessChannel {
  ReadinessSender sender;
  ReadinessReceiver receiver;
};
ReadinessChannel make_readiness_channel();

}  // namespace vusk::fuse
