/*
 * Supplies run_service with the model-based filesystem. prepare reads the write buffer budget,
 * opens the private repository on the io_context and resolves the signer, opening a home
 * repository when one is configured. make_tree builds an fsmodel::Tree from these and the
 * configuration, and start_sync and finish_sync start and end the home's sync. prepare must run
 * first, because the other methods use the members it fills.
 */
#include "vusk/fuse/model_backend.hpp"

#include <cstdlib>

#include <chrono>
#include <utility>

#include "vusk/common/debug_text.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/sync.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/fuse/tree_adapter.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fuse {
namespace {

spdlog::logger& tree_logger() {
  static const auto log = vusk::log::get("vusk_fuse::tree");
  return *log;
}

}  // namespace

ModelBackend::ModelBackend() = default;
ModelBackend::~ModelBackend() { end_home(); }

Result<void> ModelBackend::prepare(const InProcessRuntimeConfig& config, asio::io_context& io) {
  // Kept for the sync settings that start_sync builds.
  root_ = config.root;
  // The program's options are fixed; its write buffer budget comes from
  // the environment.
  VUSK_ASSIGN_OR_RETURN(buffer_budget_, fsmodel::buffer_budget_from(
                                            std::getenv(fsmodel::kBufferBudgetVariable)));
  VUSK_ASSIGN_OR_RETURN(repo_, fsmodel::open_private_repository(io));
  VUSK_ASSIGN_OR_RETURN(const std::string signer_text,
                        fsmodel::resolve_contextual_signer(config.signer, config.root));
  // Without a home the resolved text is parsed into a local signer, and no home or sync exists.
  if (config.home.empty()) {
    auto parsed = client::Signer::parse(signer_text);
    if (!parsed) return fail("invalid signer: {}", parsed.error().to_string());
    signer_ = std::move(*parsed);
    return {};
  }
  auto target = client::parse_via(config.home);
  if (!target) {
    return fail("invalid repo address {}: {}", debug_quoted(config.home), target.error().to_string());
  }
  // The signer is taken from the opened home rather than from the text passed in.
  VUSK_ASSIGN_OR_RETURN(home_, fsmodel::FrontEndHome::open(std::move(*target), signer_text));
  signer_ = home_->signer();
  return {};
}

std::unique_ptr<FsTree> ModelBackend::make_tree(const InProcessRuntimeConfig& config,
                                                InodeTable inodes) {
  fsmodel::TreeSettings settings;
  settings.rw = config.rw;
  settings.seal_with = config.seal_with;
  settings.allow_nested_manifests = config.allow_nested_manifests;
  // The tree reads from the home only when prepare opened one.
  settings.read_from_home = home_ != nullptr;
  settings.buffer_time_now = true;
  // The kernel holds entries for as long (1 s), so a lookup right after a
  // listing sees no older names than the kernel would show anyway.
  settings.listing_reuse = std::chrono::seconds(1);
  settings.shared_budget = std::make_shared<fsmodel::BufferBudget>(buffer_budget_);
  // Without a home the tree gets no connector; the callback only logs lost connections at debug
  // level.
  auto tree = std::make_shared<fsmodel::Tree>(
      repo_, std::move(settings), home_ ? home_->connector() : nullptr,
      [](const fsmodel::HomeRequest&, const Error& error) {
        log::debug(tree_logger(), "remote request: connection lost, reconnecting: {}",
                   error.message());
      });
  return make_model_tree(std::move(tree), std::move(inodes));
}

// The io_context and the stop flag are not used, and sync runs only when a home is open.
void ModelBackend::start_sync(asio::io_context&, std::shared_ptr<StopFlag>) {
  if (!home_) return;
  home_->start_sync(repo_, fsmodel::logged_sync_settings("vusk_fuse::sync", root_, 256,
                                                         "GET returned non-packet response"));
}

// finish_sync and the destructor both end the home through end_home.
void ModelBackend::finish_sync(asio::io_context&) { end_home(); }

void ModelBackend::end_home() {
  if (home_) home_->end();
}

}  // namespace vusk::fuse
