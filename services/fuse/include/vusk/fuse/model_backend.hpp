#pragma once
// The program's backend: the private in-memory repository, the signer
// resolved at the home, and the filesystem model over both.

#include <cstdint>
#include <memory>
#include <optional>

#include "vusk/client/signer.hpp"
#include "vusk/fuse/embedded.hpp"

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {
class FrontEndHome;
}

namespace vusk::fuse {

class ModelBackend final : public ServiceBackend {
 public:
  ModelBackend();
  ~ModelBackend() override;

  // Errors, in order: "failed to create in-memory repository: {}", "invalid
  // signer: {}", "invalid root URC: {}", "ring2:/<user>|<pass> requires a
  // root URC with a group", "derive signer for group {}: {}", "invalid repo
  // address \"…\": {}", "invalid VUSK_HOME_TIMEOUT '…': …", "failed to
  // connect for signer resolution: {}", "HELLO failed during signer
  // resolution: {}". No text shows the signer.
  Result<void> prepare(const InProcessRuntimeConfig& config, asio::io_context& io) override;
  std::unique_ptr<FsTree> make_tree(const InProcessRuntimeConfig& config,
                                    InodeTable inodes) override;
  // With a home: the sync task (on a thread of its own). finish_sync ends
  // the home connections, then the task, without waiting for the home.
  void start_sync(asio::io_context& io, std::shared_ptr<StopFlag> stop) override;
  void finish_sync(asio::io_context& io) override;

 private:
  void end_home();

  std::shared_ptr<vuskd::repository::Repository> repo_;
  std::unique_ptr<fsmodel::FrontEndHome> home_;
  std::optional<client::Signer> signer_;
  std::uint64_t buffer_budget_ = 0;  // bytes all write buffers may hold
  std::string root_;
};

}  // namespace vusk::fuse
