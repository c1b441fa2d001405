#pragma once
// The in-memory repository of the session tests: the membership fake plus
// listings, tips, setups, a PHC and an optional repository key.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vusk/testsupport/fake_repository.hpp"
#include "test_keys.hpp"

namespace vusk::vuskd::testing {

class SessionFakeRepository : public testsupport::FakeRepository {
 public:
  // Stores a ring0 key Seal for `key` (signed by itself) and lists it.
  void add_repo_key(const TestSigner& key, const std::string& tai);
  void set_list(std::string urc_text, std::vector<std::string> entries) {
    lists_[std::move(urc_text)] = std::move(entries);
  }
  void set_tips(std::string urc_text, std::vector<std::string> lines) {
    tips_[std::move(urc_text)] = std::move(lines);
  }
  void set_phc(std::string phc) { phc_ = std::move(phc); }
  void set_ring1(std::string name, acl::Ring1Config config) {
    ring1_[std::move(name)] = std::move(config);
  }
  void set_ring2(std::string group, acl::Ring2Config config) {
    ring2_[std::move(group)] = std::move(config);
  }
  // Every URC text given to list or tips, in order.
  const std::vector<std::string>& listed() const { return listed_; }

  std::shared_ptr<const std::string> get_repo_phc() override;
  Result<std::vector<std::string>> list(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<std::vector<std::string>> tips(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<acl::Ring1Config> get_ring1_config(std::string_view ring1_name) override;
  Result<acl::Ring2Config> get_ring2_config(std::string_view group) override;

 private:
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, std::vector<std::string>> tips_;
  std::map<std::string, acl::Ring1Config, std::less<>> ring1_;
  std::map<std::string, acl::Ring2Config, std::less<>> ring2_;
  std::optional<std::string> phc_;
  std::vector<std::string> listed_;
};

}  // namespace vusk::vuskd::testing
