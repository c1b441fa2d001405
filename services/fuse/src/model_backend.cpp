#include "vusk/fuse/model_backend.hpp"

#include <cstdlib>

#include <chrono>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

#include "vusk/common/debug_text.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/sync.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/fuse/tree_adapter.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::fuse {
namespace {

spdlog::logger& sync_logger() {
  static const auto log = vusk::log::get("vusk_fuse::sync");
  return *log;
}

spdlog::logger& tree_logger() {
  static const auto log = vusk::log::get("vusk_fuse::tree");
  return *log;
}

}  // namespace

ModelBackend::ModelBackend() = default;
ModelBackend::~ModelBackend() {
  if (sync_.joinable()) sync_.join();
}

Result<void> ModelBackend::prepare(const InProcessRuntimeConfig& config, asio::io_context& io) {
  root_ = config.root;
  VUSK_ASSIGN_OR_RETURN(repo_, fsmodel::open_private_repository(io.get_executor()));
  VUSK_ASSIGN_OR_RETURN(const std::string signer_text,
                        fsmodel::resolve_contextual_signer(config.signer, config.root));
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
  home_ = std::move(*target);
  VUSK_ASSIGN_OR_RETURN(signer_, fsmodel::resolve_signer_key(signer_text, fsmodel::greet_home_at(*home_)));
  return {};
}

std::unique_ptr<FsTree> ModelBackend::make_tree(const InProcessRuntimeConfig& config,
                                                InodeTable inodes) {
  fsmodel::TreeSettings settings;
  settings.rw = config.rw;
  settings.seal_with = config.seal_with;
  settings.allow_nested_manifests = config.allow_nested_manifests;
  settings.read_from_home = home_.has_value();
  settings.buffer_time_now = true;
  // The kernel holds entries for as long (1 s), so a lookup right after a
  // listing sees no older names than the kernel would show anyway.
  settings.listing_reuse = std::chrono::seconds(1);
  // The program's options are fixed; its write buffer budget comes from
  // the environment.
  settings.shared_budget = std::make_shared<fsmodel::BufferBudget>(
      fsmodel::buffer_budget_from(std::getenv(fsmodel::kBufferBudgetVariable)));
  std::shared_ptr<fsmodel::HomeConnector> connector;
  if (home_) connector = std::make_shared<fsmodel::ClientHome>(*home_, *signer_);
  auto tree = std::make_shared<fsmodel::Tree>(
      repo_, std::move(settings), std::move(connector),
      [](const fsmodel::HomeRequest&, const Error& error) {
        log::debug(tree_logger(), "remote request: connection lost, reconnecting: {}",
                   error.message());
      });
  return make_model_tree(std::move(tree), std::move(inodes));
}

void ModelBackend::start_sync(asio::io_context&, std::shared_ptr<StopFlag> stop) {
  if (!home_ || sync_.joinable()) return;
  fsmodel::SyncSettings settings;
  settings.root = root_;
  settings.capacity = 256;
  settings.on_watch_error = [](const Error& e) {
    log::warn(sync_logger(), "sync: WATCH error: {}", e.message());
  };
  settings.on_stream_ended = [] { log::info(sync_logger(), "sync: WATCH stream ended"); };
  settings.on_fetch_error = [](std::string_view hash, const Error& e) {
    log::warn(sync_logger(), "sync: failed to fetch {}: {}", hash, e.message());
  };
  // The pause between cycles ends early once the run stops.
  settings.sleep = [stop](std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop->stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  sync_ = std::thread([home = std::make_shared<fsmodel::ClientHome>(*home_, *signer_), repo = repo_, stop,
                       settings = std::move(settings)] {
    fsmodel::sync_loop_until(*home, *repo, stop->flag(), settings);
  });
}

void ModelBackend::finish_sync(asio::io_context&) {
  if (sync_.joinable()) sync_.join();
}

}  // namespace vusk::fuse
