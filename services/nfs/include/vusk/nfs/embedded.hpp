#pragma once
// The NFS service as a callable unit: its settings, the command line that
// fills them, and run_service, which binds the port, announces it, and
// serves every accepted connection on one worker thread until the stop
// flag is set. The program calls it once and never sets the flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/nfs/tree.hpp"

namespace vusk::fsmodel {
class BufferBudget;
}

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {
class ClientHome;
}

namespace vusk::nfs {

struct InProcessRuntimeConfig {
  std::string home;               // empty: no home
  std::string signer = "anyone";
  std::string root = "//";
  std::string bind = "127.0.0.1:2049";
  std::optional<std::string> seal_with;
  bool rw = false;
  bool allow_nested = true;
};

struct InProcessRuntimeReady {
  std::string addr;
};

// One-shot readiness channel. The service sends at most once; when it
// fails before readiness it drops its end, and wait() then returns nothing.
class ReadyChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<InProcessRuntimeReady> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
};

class ReadyChannel::Sender {
 public:
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender() { release(); }
  // False when the receiver is gone.
  bool send(InProcessRuntimeReady ready);
  void release();

 private:
  friend class ReadyChannel;
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class ReadyChannel::Receiver {
 public:
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;
  ~Receiver() { release(); }
  // The message, or nothing once the sender is gone without one or the
  // timeout passed.
  std::optional<InProcessRuntimeReady> wait(std::chrono::milliseconds timeout);
  void release();

 private:
  friend class ReadyChannel;
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// What every connection gets a copy of, its filesystem model built from it.
struct ConnectionConfig {
  std::string root;
  std::optional<std::string> seal_with;
  std::optional<client::ViaSpec> home;
  client::Signer signer = client::Signer::anyone();
  // The connections to `home` that every connection's model shares.
  std::shared_ptr<fsmodel::ClientHome> home_connector;
  std::shared_ptr<std::atomic<bool>> stop;  // the service's stop flag, read only
  bool rw = false;
  bool allow_nested = true;
  // The process's private in-memory repository, shared by all connections.
  std::shared_ptr<vuskd::repository::Repository> repository;
  // The process's one write buffer budget, shared by all connections;
  // none: each connection's model has a default budget of its own.
  std::shared_ptr<fsmodel::BufferBudget> buffer_budget;
};

// Builds the model of one connection. The program's own factory adapts the
// shared filesystem model; embedders may supply another.
using TreeFactory = std::function<std::unique_ptr<VuskTree>(const ConnectionConfig&)>;

struct ServiceHooks {
  TreeFactory make_tree;
};

// Runs the service to its end on a fresh runtime with one worker thread.
// Returns nothing on success or the error text.
std::optional<std::string> run_service(const InProcessRuntimeConfig& config,
                                       std::shared_ptr<std::atomic<bool>> stop, bool announce,
                                       std::optional<ReadyChannel::Sender> ready,
                                       const ServiceHooks& hooks);

// The command line --------------------------------------------------------

std::string_view usage_text();

// "mount: mount -t nfs -o port=P,mountport=P,nfsvers=3,tcp,nolock H:/ /mnt/vusk"
// for an address text "H:P", split at its last ":"; empty without one.
std::string mount_hint(std::string_view addr);

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  InProcessRuntimeConfig config;
  std::string error;
};

// Reads the arguments after the program name. `env` gives an environment
// variable's value when it is set to valid UTF-8.
CommandLine parse_command_line(const std::vector<std::string>& args,
                               const std::function<std::optional<std::string>(const char*)>& env);

// Lets the allocator reuse large blocks (the 1 MiB buffers of calls, the
// chunk packets of reads, grown write buffers) instead of handing them back
// to the system and faulting fresh pages in again; one heap for all
// threads, up to 128 MiB of it kept free. Process-wide: called once by the
// program before any other thread starts.
void keep_large_buffers();

// The program: arguments with the program name first; returns 0 or 1.
int run_service_cli(const std::vector<std::string>& argv, const ServiceHooks& hooks);

}  // namespace vusk::nfs
