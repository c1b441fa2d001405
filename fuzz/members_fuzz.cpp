// Fuzzes membership resolution over up to four member Seals of group "g",
// each signed by its own key. Input: lines "<n><name>: <value>", n a digit
// 0..3 naming the Seal that gets the header; Seal 0 is the root. In values
// "$j" stands for signer j's verification key, "%j" for a pin of Seal j
// (only below the Seal that holds it: j > n) and "&j" for signer j's
// signing key. A resolution must end within its fetch budget and no
// message may show a signing key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/members.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk;
using vuskd::acl::Identity;

// Only a leading digit from '0' up to below '0' + kSeals picks a Seal, and substitute uses the
// same bound for the digit after a marker.
constexpr int kSeals = 4;
// Caps how many input lines are looked at; lines dropped for a bad prefix still count toward it.
constexpr std::size_t kMaxLines = 64;
// Every Seal is built with this one time value, and get refuses any URC that names a different
// one.
constexpr std::string_view kTai = "1700000000:000000001";

struct Signer {
  std::string signing_key;
  std::string verification_key;
};

// Built once by a static lambda, so every run sees the same four key pairs; secret i is 32 equal
// bytes, and that byte differs for each i.
const std::array<Signer, kSeals>& signers() {
  static const auto all = [] {
    std::array<Signer, kSeals> out;
    for (int i = 0; i < kSeals; ++i) {
      Bytes32 secret{};
      secret.fill(static_cast<std::uint8_t>(0x51 + i));
      out[i] = {vsb3::t_b64a_h3_encode('&', secret),
                vsb3::t_b64a_h3_encode('V', *vsb3::get_verification_key(secret))};
    }
    return out;
  }();
  return all;
}

// Newest (here: only) member Seal of each signer, answered as the
// repository would; every get is counted.
class SealStore final : public vuskd::repository::Repository {
 public:
  struct Stored {
    std::string bytes;
    std::string hash;
  };
  // Keyed by the signer's verification key text, so each signer holds at most one Seal.
  std::map<std::string, Stored> by_key;
  // Counts every get call, refused ones included; the test checks it against kMaxMemberFetches.
  int fetches = 0;

  // A URC must carry a key, name group "g" and match a stored key. A time or hash is optional, but
  // if present it must equal kTai or the stored hash. For example, a URC with signer 2's key and
  // no hash gets Seal 2's bytes.
  Result<std::string> get(const packet::URC& urc, const Identity&) override {
    ++fetches;
    const auto meta = urc.meta();
    const auto gal = urc.group_app_loc();
    if (!meta || !meta->key || !gal || gal->group != "g") {
      return fail(ErrorCode::NotFound, "Packet not found");
    }
    const auto it = by_key.find(std::string(*meta->key));
    if (it == by_key.end()) return fail(ErrorCode::NotFound, "Packet not found");
    if ((meta->tai && *meta->tai != kTai) || (meta->hash && *meta->hash != it->second.hash)) {
      return fail(ErrorCode::NotFound, "Packet not found");
    }
    return it->second.bytes;
  }

  // The other overrides only refuse or answer empty, so Seals can come from nowhere but get.
  Result<void> authenticate(Identity&) override { return {}; }
  std::shared_ptr<const std::string> get_repo_name() override { return nullptr; }
  std::shared_ptr<const std::string> get_repo_phc() override { return nullptr; }
  Result<void> store(std::string_view, const Identity&) override { return fail("store"); }
  Result<std::vector<std::string>> list(const packet::URC&, const Identity&) override {
    return fail("list");
  }
  Result<std::vector<std::string>> tips(const packet::URC&, const Identity&) override {
    return fail("tips");
  }
  Result<void> detach(std::string_view, const Identity&) override { return fail("detach"); }
  Result<void> subscribe_watch(std::unique_ptr<segment::SubscriberOutput>,
                               std::unique_ptr<packet::PacketFramer>, std::string_view,
                               const Identity&) override {
    return fail("watch");
  }
  Result<void> subscribe_audit(std::unique_ptr<segment::SubscriberOutput>,
                               std::unique_ptr<packet::PacketFramer>, std::string_view,
                               const Identity&) override {
    return fail("audit");
  }
  segment::StreamRelay& stream_relay() override { std::abort(); }
  bool is_ring0(const Identity&) override { return false; }
  Result<bool> check_permission(const Identity&, vuskd::acl::AclOperation,
                                std::string_view) override {
    return false;
  }
  Result<vuskd::acl::Ring1Config> get_ring1_config(std::string_view) override {
    return fail("ring1");
  }
  Result<vuskd::acl::Ring2Config> get_ring2_config(std::string_view) override {
    return fail("ring2");
  }
  std::string_view backend_name() override { return "fuzz"; }
};

// A marker followed by a digit 0..3 is replaced and both characters are consumed. A marker before
// any other character, or at the end, is copied as is. With holder 1, "%2" becomes Seal 2's pin if
// Seal 2 was built; "%0" becomes a bare "%" with its digit dropped.
std::string substitute(std::string_view value, int holder,
                       const std::array<std::optional<std::string>, kSeals>& pins) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool marker = c == '$' || c == '%' || c == '&';
    if (marker && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] < '0' + kSeals) {
      const int j = value[i + 1] - '0';
      if (c == '$') out += signers()[j].verification_key;
      if (c == '&') out += signers()[j].signing_key;
      if (c == '%') out += j > holder && pins[j] ? *pins[j] : std::string("%");
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::vector<std::string_view>, kSeals> lines;
  std::size_t count = 0;
  // Splits on LF, and the last line may lack one. A kept line needs its digit and at least one
  // more character.
  for (std::size_t at = 0; at < input.size() && count < kMaxLines; ++count) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.size() >= 2 && line[0] >= '0' && line[0] < '0' + kSeals) {
      lines[line[0] - '0'].push_back(line.substr(1));
    }
  }

  // Built from the last Seal up, so that a Seal can pin the ones below it.
  SealStore store;
  std::array<std::optional<std::string>, kSeals> pins;
  // Seal 0 is always built, even with no headers. A skipped higher Seal leaves its pin unset, so
  // "%j" naming it turns into "%".
  for (int n = kSeals - 1; n >= 0; --n) {
    if (lines[n].empty() && n > 0) continue;
    // The reserve keeps push_back from moving the strings, which would leave the views in headers
    // dangling.
    std::vector<std::string> values;  // the headers below point into these
    values.reserve(lines[n].size());
    std::vector<packet::HeaderPair> headers;
    for (const std::string_view line : lines[n]) {
      const std::size_t colon = line.find(": ");
      // One line without ": " ends the run before any resolution, as does a failed create_seal.
      if (colon == std::string_view::npos) return 0;
      values.push_back(substitute(line.substr(colon + 2), n, pins));
      headers.push_back({line.substr(0, colon), values.back()});
    }
    auto bytes =
        packet::create_seal(signers()[n].signing_key, "g", "admin", "members", kTai, headers, "");
    if (!bytes) return 0;
    const std::string hash(packet::Packet::from_trusted(*bytes).pkt_hash());
    // The pin joins the signer's verification key, kTai and the Seal's hash with '/'.
    pins[n] = signers()[n].verification_key + "/" + std::string(kTai) + "/" + hash;
    store.by_key[signers()[n].verification_key] = {std::move(*bytes), hash};
  }

  // Resolution starts from Seal 0's verification key.
  auto members =
      vuskd::resolve_members(store, Identity(), "g", signers()[0].verification_key);
  FUZZ_CHECK(store.fetches <= vuskd::kMaxMemberFetches);
  if (!members) {
    const std::string message = members.error().message();
    FUZZ_CHECK(!message.empty());
    for (const Signer& signer : signers()) {
      // No message may contain the 43 characters that start at offset 2 of any signer's signing
      // key.
      FUZZ_CHECK(message.find(signer.signing_key.substr(2, 43)) == std::string::npos);
    }
    return 0;
  }
  std::set<std::string> keys;
  // insert returns false on a repeat, so a key listed twice fails the check.
  for (const vuskd::Member& member : *members) FUZZ_CHECK(keys.insert(member.key).second);
  return 0;
}
