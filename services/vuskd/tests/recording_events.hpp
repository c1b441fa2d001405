#pragma once
// RepositoryEvents that keep every message, in order, as one text each:
//   "watch <line>"  "audit <line>"  "hot-swap"  "revalidate <group> <k1>,<k2>"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vusk/vuskd/repository/repository_events.hpp"

namespace vusk::vuskd::testing {

class RecordingEvents final : public repository::RepositoryEvents {
 public:
  void hot_swap_acl(std::shared_ptr<const acl::AclManager>) override { add("hot-swap"); }
  void revalidate_group(std::string group, std::set<std::string> keys) override {
    add(fmt::format("revalidate {} {}", group, fmt::join(keys, ",")));
  }
  void watch_event(std::string line) override { add("watch " + line); }
  void audit_line(std::string line) override { add("audit " + line); }
  Result<void> subscribe_watch(repository::events::WatchSubscribe s) override {
    add("subscribe-watch " + s.prefix);
    return {};
  }
  Result<void> subscribe_audit(repository::events::AuditSubscribe s) override {
    add("subscribe-audit " + s.filter);
    return {};
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(messages_, {});
  }
  // Only the messages that begin with `kind` and a blank, without it.
  std::vector<std::string> take(std::string_view kind) {
    std::vector<std::string> out;
    for (std::string& m : take()) {
      if (m.size() > kind.size() && m.compare(0, kind.size(), kind) == 0 &&
          m[kind.size()] == ' ') {
        out.push_back(m.substr(kind.size() + 1));
      }
    }
    return out;
  }

 private:
  void add(std::string m) {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.push_back(std::move(m));
  }
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace vusk::vuskd::testing
