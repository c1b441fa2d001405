// The service run in-process on its own thread over the shared filesystem
// model, for tests that then speak to it through real clients.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/fsmodel_tree.hpp"

namespace vusk::nfs::testing {

// A read-write service on 127.0.0.1 port 0 exporting //g/a/l; with `home`
// empty it keeps its own private repository. Stops when destroyed.
class ServiceThread {
 public:
  explicit ServiceThread(const std::string& home = "", const std::string& signer = "") {
    auto [sender, receiver] = ReadyChannel::make();
    config_.bind = "127.0.0.1:0";
    config_.root = "//g/a/l";
    config_.rw = true;
    if (!signer.empty()) config_.signer = signer;
    config_.home = home;
    ServiceHooks hooks;
    if (home.empty())
      hooks.make_tree = [](const ConnectionConfig& c) { return make_fsmodel_tree(c, nullptr); };
    else
      hooks.make_tree = [](const ConnectionConfig& c) { return make_fsmodel_tree(c); };
    thread_ = std::thread([this, hooks, s = std::move(sender)]() mutable {
      EXPECT_FALSE(run_service(config_, stop_, false, std::move(s), hooks));
    });
    ready_ = receiver.wait(std::chrono::seconds(60));
  }
  ~ServiceThread() { stop(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Nothing when the service failed before it was ready.
  const std::optional<InProcessRuntimeReady>& ready() const { return ready_; }

  // The query that points nfs-cp and its kin at this service's one port.
  std::string query() const {
    const std::string port = ready_->addr.substr(ready_->addr.rfind(':') + 1);
    return "?nfsport=" + port + "&mountport=" + port + "&version=3";
  }

  void stop() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  InProcessRuntimeConfig config_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<InProcessRuntimeReady> ready_;
  std::thread thread_;
};

}  // namespace vusk::nfs::testing
