#pragma once
// A small in-memory Repository for tests of what runs on a repository: stored
// packets by hash and by coordinate, and "//.../|/seal/<key>" resolved to
// the newest Seal of that signer. Everything else of the interface refuses.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::testsupport {

class FakeRepository : public vuskd::repository::Repository {
 public:
  // Stores a packet built by the test. Returns its hash text.
  std::string put(std::string bytes);
  // Makes get of exactly this URC text fail with `code` and `message`.
  void fail_get(std::string urc_text, ErrorCode code, std::string message);

  // Every get, in order: the URC text and the identity's short name.
  struct Fetch {
    std::string urc;
    std::string identity;
  };
  const std::vector<Fetch>& fetches() const { return fetches_; }

  Result<void> authenticate(vuskd::acl::Identity& identity) override;
  std::shared_ptr<const std::string> get_repo_name() override;
  std::shared_ptr<const std::string> get_repo_phc() override;
  Result<void> store(std::string_view packet_bytes, const vuskd::acl::Identity& identity) override;
  Result<std::string> get(const packet::URC& urc, const vuskd::acl::Identity& identity) override;
  Result<std::vector<std::string>> list(const packet::URC& urc,
                                        const vuskd::acl::Identity& identity) override;
  Result<std::vector<std::string>> tips(const packet::URC& urc,
                                        const vuskd::acl::Identity& identity) override;
  Result<void> detach(std::string_view hash, const vuskd::acl::Identity& identity) override;
  Result<void> subscribe_watch(std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::string_view prefix,
                               const vuskd::acl::Identity& identity) override;
  Result<void> subscribe_audit(std::unique_ptr<segment::SubscriberOutput> output,
                               std::unique_ptr<packet::PacketFramer> framer,
                               std::string_view filter,
                               const vuskd::acl::Identity& identity) override;
  segment::StreamRelay& stream_relay() override;
  bool is_ring0(const vuskd::acl::Identity& identity) override;
  // The checks of an empty rule set: Internal and ring0 pass.
  Result<bool> check_permission(const vuskd::acl::Identity& identity, vuskd::acl::AclOperation op,
                                std::string_view coordinate) override;
  Result<vuskd::acl::Ring1Config> get_ring1_config(std::string_view ring1_name) override;
  Result<vuskd::acl::Ring2Config> get_ring2_config(std::string_view group) override;
  std::string_view backend_name() override { return "fake"; }

 private:
  struct Version {
    std::string tai;
    std::string hash;
  };
  std::map<std::string, std::string> by_hash_;
  // "//g/a/l" and signer key -> versions
  std::map<std::pair<std::string, std::string>, std::vector<Version>> seals_;
  std::map<std::string, Error> failures_;
  std::vector<Fetch> fetches_;
};

}  // namespace vusk::testsupport
