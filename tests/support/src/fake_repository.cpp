/*
 * An in-memory repository for tests. put() stores packet bytes by their hash and also files each
 * Seal packet's hash, with its tai, under its coordinate and signer. get() resolves a URC either
 * by hash or as a seal version, unless fail_get() has set an error for that exact URC text. Every
 * get() is recorded in fetches_ before anything else, so tests can check what was asked for. The
 * other repository operations refuse with a "fake: ..." error, return fixed values or pass
 * permission checks to a fresh AclManager, and stream_relay() aborts the process.
 */
#include "vusk/testsupport/fake_repository.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/vuskd/acl/acl_manager.hpp"

namespace vusk::testsupport {

std::string FakeRepository::put(std::string bytes) {
  const packet::Packet packet = packet::Packet::from_trusted(bytes);
  const std::string hash(packet.pkt_hash());
  if (packet.packet_type() == packet::PacketType::Seal) {
    const packet::Unpacked u = packet.unpack();
    const std::string coordinate = fmt::format("//{}/{}/{}", *u.group, *u.app, *u.location);
    // A second seal for the same coordinate and signer is appended as another version rather than
    // replacing the first; get() chooses among them.
    seals_[{coordinate, std::string(*u.seal_by)}].push_back({std::string(*u.tai), hash});
  }
  // The bytes are moved into the map only after everything needed has been read from packet;
  // putting the same bytes again rewrites the same entry.
  by_hash_[hash] = std::move(bytes);
  return hash;
}

void FakeRepository::fail_get(std::string urc_text, ErrorCode code, std::string message) {
  // A later call for the same URC text replaces the earlier error, and the failure stays for every
  // later get() of that text.
  failures_[std::move(urc_text)] = Error(code, std::move(message));
}

Result<std::string> FakeRepository::get(const packet::URC& urc,
                                        const vuskd::acl::Identity& identity) {
  // The fetch is recorded before the failure check, so fetches that fail are listed too.
  fetches_.push_back({urc.text(), identity.name()});
  if (auto it = failures_.find(urc.text()); it != failures_.end()) return Unexpected(it->second);

  if (urc.method() == packet::UrcMethod::Hash) {
    const auto parts = urc.target_parts();
    // A hash URC is looked up by its first target part only.
    if (auto it = by_hash_.find(std::string(parts.at(0))); it != by_hash_.end()) return it->second;
    return fail(ErrorCode::NotFound, "Packet not found");
  }
  const auto meta = urc.meta();
  const auto gal = urc.group_app_loc();
  // Anything other than a seal version with a signer key and a full group/app/location is a plain
  // failure, not NotFound.
  if (!meta || meta->kind != packet::CoordinateVersion::Kind::Seal || !meta->key || !gal ||
      !gal->app || !gal->location) {
    return fail("fake repository resolves only seal versions of one signer");
  }
  const std::string coordinate = fmt::format("//{}/{}/{}", gal->group, *gal->app, *gal->location);
  const auto it = seals_.find({coordinate, std::string(*meta->key)});
  if (it == seals_.end()) return fail(ErrorCode::NotFound, "Packet not found");
  const Version* found = nullptr;
  for (const Version& v : it->second) {
    if (meta->tai && v.tai != *meta->tai) continue;
    if (meta->hash && v.hash != *meta->hash) continue;
    // Among the versions that pass the optional tai and hash filters, the greatest (tai, hash)
    // pair wins, compared as strings. For example, tais "5" and "7" give "7", and equal tais fall
    // to the larger hash.
    if (!found || std::tie(v.tai, v.hash) > std::tie(found->tai, found->hash)) found = &v;
  }
  if (!found) return fail(ErrorCode::NotFound, "Packet not found");
  // at() cannot miss here, because put() stored every filed hash in by_hash_.
  return by_hash_.at(found->hash);
}

Result<void> FakeRepository::authenticate(vuskd::acl::Identity&) { return {}; }
std::shared_ptr<const std::string> FakeRepository::get_repo_name() {
  return std::make_shared<const std::string>("localhost");
}
std::shared_ptr<const std::string> FakeRepository::get_repo_phc() { return nullptr; }
Result<void> FakeRepository::store(std::string_view, const vuskd::acl::Identity&) {
  return fail("fake: store");
}
Result<std::vector<std::string>> FakeRepository::list(const packet::URC&,
                                                      const vuskd::acl::Identity&) {
  return fail("fake: list");
}
Result<std::vector<std::string>> FakeRepository::tips(const packet::URC&,
                                                      const vuskd::acl::Identity&) {
  return fail("fake: tips");
}
Result<void> FakeRepository::detach(std::string_view, const vuskd::acl::Identity&) {
  return fail("fake: detach");
}
Result<void> FakeRepository::subscribe_watch(std::unique_ptr<segment::SubscriberOutput>,
                                             std::unique_ptr<packet::PacketFramer>,
                                             std::string_view, const vuskd::acl::Identity&) {
  return fail("fake: subscribe_watch");
}
Result<void> FakeRepository::subscribe_audit(std::unique_ptr<segment::SubscriberOutput>,
                                             std::unique_ptr<packet::PacketFramer>,
                                             std::string_view, const vuskd::acl::Identity&) {
  return fail("fake: subscribe_audit");
}
segment::StreamRelay& FakeRepository::stream_relay() { std::abort(); }
bool FakeRepository::is_ring0(const vuskd::acl::Identity& identity) {
  return identity.is_internal();
}
Result<bool> FakeRepository::check_permission(const vuskd::acl::Identity& identity,
                                             vuskd::acl::AclOperation op,
                                             std::string_view coordinate) {
  // Each check builds a new default AclManager, so no ACL state is shared between calls.
  return vuskd::acl::AclManager().check_permission(identity, op, coordinate);
}
Result<vuskd::acl::Ring1Config> FakeRepository::get_ring1_config(std::string_view name) {
  return fail("Ring1 config not found for {}", name);
}
Result<vuskd::acl::Ring2Config> FakeRepository::get_ring2_config(std::string_view group) {
  return fail("Ring2 setup not found for {}", group);
}

}  // namespace vusk::testsupport
