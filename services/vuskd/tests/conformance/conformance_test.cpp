// One table of cases that every Repository backend must answer alike:
// identity, call, and the exact result or message, with the watch and
// audit messages the call posts. Only the Repository interface is used.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../recording_events.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "../test_keys.hpp"
#include "../test_loops.hpp"
#include "repository_conformance.hpp"
#include "vusk/segment/subscriber_output.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/repository/store_rules.hpp"

namespace vusk::vuskd::testing {
namespace {

// Every packet time is set relative to this clock. t0 is 1000 seconds earlier, so T1 is
// "1799999001:000000000".
constexpr std::uint64_t kNow = 1800000000;  // TAI seconds of the injected clock
// Tags expected inside audit lines, composed as "audit " + tag + identity + "|" + argument, for
// example "audit " + kStore + "@ring0|{sA3.vc}".
const std::string kStore = "|\xF0\x9F\x96\xA7STORE|";
const std::string kGet = "|\xF0\x9F\x96\xA7GET|";
const std::string kList = "|\xF0\x9F\x96\xA7LIST|";
const std::string kTips = "|\xF0\x9F\x96\xA7TIPS|";
// The literal is split because a hex escape takes every hex digit after it, and "DETACH" and
// "AUDIT" begin with hex letters.
const std::string kDetach = "|\xF0\x9F\x96\xA7" "DETACH|";
const std::string kWatch = "|\xF0\x9F\x96\xA7WATCH|";
const std::string kAudit = "|\xF0\x9F\x96\xA7" "AUDIT|";

// Seconds followed by a colon and nine zeros, for example tai(1799999003) gives
// "1799999003:000000000", the text T3 stands for.
std::string tai(std::uint64_t seconds) { return fmt::format("{}:000000000", seconds); }

// The packets the cases store, by name; a Seal's Plex is "<name>.plex".
struct World {
  // Packet bytes by name; Store steps look their argument up here as given, with no placeholders
  // filled.
  std::map<std::string, std::string> packets;
  std::map<std::string, std::string> words;  // placeholder -> text

  // Two fixed test signers and t0-relative times make every hash and coordinate the same on each
  // run. The byte-order words at the end can therefore be worked out once.
  World() {
    const TestSigner k1 = signer(1), k2 = signer(2);
    words["K1"] = k1.verification_key;
    words["K2"] = k2.verification_key;
    // T1..T9 are t0+1..t0+9, matching the seconds the packets below are made at; T9 has no packet,
    // so it names a missing TAI.
    for (int i = 1; i <= 9; ++i) words[fmt::format("T{}", i)] = tai(kNow - 1000 + i);
    auto plex = [&](std::string name, std::string_view g, std::string_view a, std::string_view l,
                    std::uint64_t seconds, std::string_view data,
                    std::initializer_list<packet::HeaderPair> headers = {}) {
      // The builder's result is dereferenced unchecked; every packet here is expected to build.
      add(std::move(name), *packet::create_plex(g, a, l, tai(seconds), headers, data));
    };
    auto seal = [&](std::string name, const TestSigner& s, std::string_view g, std::string_view a,
                    std::string_view l, std::uint64_t seconds, std::string_view data) {
      const std::string bytes =
          *packet::create_seal(s.signing_key, g, a, l, tai(seconds), {}, data);
      // The search starts at offset 4 to pass the mark opening the Seal itself, so the substring
      // begins at the next mark followed by a colon. That is taken as the Seal's Plex and stored
      // as "<name>.plex".
      add(name + ".plex", bytes.substr(bytes.find("\xF0\x9F\x96\xA7:", 4)));
      add(std::move(name), bytes);
    };
    const std::uint64_t t0 = kNow - 1000;
    plex("pA1", "u", "a", "l", t0 + 1, "a1");
    plex("pA2", "u", "a", "l", t0 + 2, "a2");
    // Same location and TAI as pA2 with different data: the pair exercises the tie between two
    // Plexes at one TAI.
    plex("pA2b", "u", "a", "l", t0 + 2, "a2b");
    seal("sA3", k1, "u", "a", "l", t0 + 3, "a3");
    // Signed by the second key, so one location holds Seals of two keys.
    seal("sA4k2", k2, "u", "a", "l", t0 + 4, "a4");
    plex("pSub", "u", "a", "l/sub", t0 + 1, "sub");
    plex("pDeep", "u", "a", "m/deep", t0 + 1, "deep");
    plex("pTip", "u", "a", "tip", t0 + 1, "named tip");
    seal("sOnly", k1, "u", "s", "only", t0 + 5, "seal only");
    plex("pG", "g", "a", "l", t0 + 1, "group g");
    // Exactly 300 and 301 seconds past the injected clock, either side of the bound on how far
    // ahead a stored TAI may be.
    plex("pNow300", "u", "t", "l", kNow + 300, "edge");
    plex("pNow301", "u", "t", "l", kNow + 301, "late");
    plex("pEmpty", "u", "e", "l", t0 + 1, "");
    // Data past the first bytes a head read looks at, with blank lines in it.
    seal("sLarge", k1, "u", "big", "l", t0 + 1, std::string(40000, 'x') + "\n\n" + std::string(9000, 'y'));
    // Administrative coordinates whose store or detach the table expects to trigger reloads or
    // revalidation rather than plain watch lines.
    plex("pR1Setup", "repo", "admin", "ring1/x/setup", t0 + 1, "", {{"Ring1-Name", "x"}});
    plex("pR1Keys", "repo", "admin", "ring1/x/keys", t0 + 1, "");
    plex("pRepoSetup", "repo", "admin", "setup", t0 + 1, "");
    plex("pGSetup", "g", "admin", "setup", t0 + 1, "");
    plex("pGMembers", "g", "admin", "members", t0 + 1, "", {{"Member", k1.verification_key}});
    plex("pIdentity", "repo", "admin", "identity", t0 + 1, "", {{"Repo-Name", "elsewhere"}});
    add("blob", *packet::create_blob("raw bytes"));
    add("null", *packet::create_null_with_headers({{"X", "y"}}, ""));
    // Names and texts in byte order, where a case's answer depends on it.
    const bool a2_first = words["pA2"] < words["pA2b"];
    words["A2lo"] = a2_first ? "pA2" : "pA2b";
    words["A2hi"] = a2_first ? "pA2b" : "pA2";
    words["A2lo#"] = words[words["A2lo"]];
    words["A2hi#"] = words[words["A2hi"]];
    // The same ordering for the two keys, with the versioned coordinate of each key's Seal, for
    // cases answered in key order.
    const bool k1_first = words["K1"] < words["K2"];
    words["Klo"] = words[k1_first ? "K1" : "K2"];
    words["Khi"] = words[k1_first ? "K2" : "K1"];
    words["KloSeal.vc"] = words[k1_first ? "sA3.vc" : "sA4k2.vc"];
    words["KhiSeal.vc"] = words[k1_first ? "sA4k2.vc" : "sA3.vc"];
  }

  // Records the hash under the name and the versioned coordinate under "<name>.vc" when there is
  // one. Each Plex also gets its data as a Blob under "<name>.blob"; that Blob is not a Plex, so
  // the recursion stops there. A Seal gets no ".blob" of its own, but its ".plex" does, giving
  // "sLarge.plex.blob".
  void add(std::string name, std::string bytes) {
    const packet::Packet p = packet::Packet::from_trusted(bytes);
    words[name] = std::string(p.pkt_hash());
    if (auto vc = repository::versioned_coordinate(p)) words[name + ".vc"] = *vc;
    if (p.packet_type() == packet::PacketType::Plex) add(name + ".blob", *packet::create_blob(p.data()));
    packets[std::move(name)] = std::move(bytes);
  }

  // "{name}" -> hash, "{name.vc}" -> versioned coordinate, "{K1}", "{T1}".
  std::string fill(std::string_view text) const {
    std::string out;
    std::size_t at = 0;
    while (true) {
      const std::size_t open = text.find('{', at);
      if (open == std::string_view::npos) break;
      const std::size_t close = text.find('}', open);
      out.append(text.substr(at, open - at));
      const std::string key(text.substr(open + 1, close - open - 1));
      auto it = words.find(key);
      EXPECT_NE(it, words.end()) << "no placeholder " << key;
      if (it != words.end()) out.append(it->second);
      at = close + 1;
    }
    out.append(text.substr(at));
    return out;
  }
};

// Built once, on first use, and shared by every test, so the signing happens only once.
const World& world() {
  static const World w;
  return w;
}

// Internal stands for the empty identity and is never authenticated. Ring0 and Anyone are Ring1
// names, and Guest is a Ring2Guest of group "u".
enum class Who { Internal, Ring0, Anyone, Guest };
enum class Call { Store, Get, List, Tips, Detach, RepoName, Watch, Audit };

struct Step {
  Call call;
  std::string arg;  // packet name (Store) or text with placeholders
  Who who = Who::Internal;
};

struct ConformanceCase {
  const char* name;
  // Setup steps run before the events are drained, so only the call's own events are compared.
  std::vector<Step> setup;  // each must succeed
  Step call;
  // Success: the lines (list, tips), the packet name (get) or nothing;
  // failure: "ERR " and the exact message, or "TYPE " and the wire type
  // where the backends refuse in words of their own.
  std::vector<std::string> want;
  // The watch and audit messages the call posts, when checked.
  std::optional<std::vector<std::string>> events = std::nullopt;
};

// gtest prints a failing parameter through this, by name instead of by bytes.
void PrintTo(const ConformanceCase& c, std::ostream* os) { *os << c.name; }

// Steps default to the internal identity, which is what every setup step uses.
Step store(std::string name, Who who = Who::Internal) { return {Call::Store, std::move(name), who}; }
Step get(std::string urc, Who who = Who::Internal) { return {Call::Get, std::move(urc), who}; }
Step list(std::string urc, Who who = Who::Internal) { return {Call::List, std::move(urc), who}; }
Step tips(std::string urc, Who who = Who::Internal) { return {Call::Tips, std::move(urc), who}; }
Step detach(std::string hash, Who who = Who::Internal) { return {Call::Detach, std::move(hash), who}; }

// Both are empty but play different parts. As want, kNothing means success with no lines; as
// events, kNoEvents means the call must post nothing. Cases that leave events unset post whatever
// they like.
const std::vector<std::string> kNothing;
const std::vector<std::string> kNoEvents;

const std::vector<ConformanceCase>& cases() {
  // Every want line and event line is filled from world() before comparing. For example,
  // "{pA1.vc}" in StoreWithoutWritePermission becomes pA1's versioned coordinate.
  static const std::vector<ConformanceCase> table = {
      // Store checks.
      {"TaiExactly300sAheadIsStored", {}, store("pNow300"), kNothing},
      {"Tai301sAheadIsRefused", {}, store("pNow301"), {"ERR TAI_IN_FUTURE"}, kNoEvents},
      {"NullIsRefused", {}, store("null"), {"ERR Null packets cannot be stored"}},
      {"TopLevelBlobFromInternalIsStoredSilently", {}, store("blob"), kNothing, kNoEvents},
      {"TopLevelBlobFromRing0IsRefused", {}, store("blob", Who::Ring0),
       {"ERR FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or Seal"}},
      {"StoreWithoutWritePermission", {}, store("pA1", Who::Anyone),
       {"ERR FORBIDDEN: no write permission for versioned-coordinate '{pA1.vc}'"}, kNoEvents},
      {"FirstStorePostsWatchThenAudit", {}, store("sA3", Who::Ring0), kNothing,
       std::vector<std::string>{"watch + {sA3.vc}", "audit " + kStore + "@ring0|{sA3.vc}"}},
      {"SecondStoreOfASealPostsOnlyTheAudit", {store("sA3")}, store("sA3", Who::Ring0), kNothing,
       std::vector<std::string>{"audit " + kStore + "@ring0|{sA3.vc}"}},
      {"SecondStoreOfAPlexPostsNothing", {store("pA1")}, store("pA1"), kNothing, kNoEvents},
      {"SealOverAStoredPlexPostsOneLine", {store("sA3.plex")}, store("sA3"), kNothing,
       std::vector<std::string>{"watch + {sA3.vc}"}},

      // Get: resolution of every URC form.
      {"GetCoordinateAnswersTheTip", {store("pA1"), store("pA2")}, get("//u/a/l"), {"pA2"}},
      {"GetLargeSeal", {store("sLarge")}, get("//u/big/l", Who::Ring0), {"sLarge"}},
      {"GetLargeSealByHash", {store("sLarge")}, get("////{sLarge}", Who::Ring0), {"sLarge"}},
      {"GetLargeSealsBlob", {store("sLarge")}, get("////{sLarge.plex.blob}", Who::Anyone),
       {"sLarge.plex.blob"}},
      {"GetBareVersionAnswersTheTip", {store("pA2"), store("pA1")}, get("//u/a/l/|/"), {"pA2"}},
      {"SealBeatsItsPlexAtOneTai", {store("sA3.plex"), store("sA3")}, get("//u/a/l"), {"sA3"}},
      {"GetPlexAtTaiTakesTheGreaterHash", {store("pA2"), store("pA2b")},
       get("//u/a/l/|/plex/{T2}"), {"{A2hi}"}},
      {"GetPlexByTaiAndHash", {store("pA1"), store("pA2")}, get("//u/a/l/|/plex/{T1}/{pA1}"),
       {"pA1"}},
      {"GetPlexHashWithoutTai", {store("pA1")}, get("//u/a/l/|/plex//{pA1}"),
       {"TYPE INVALID"}},
      {"GetPlexHashNotAtTai", {store("pA1"), store("pA2")}, get("//u/a/l/|/plex/{T1}/{pA2}"),
       {"TYPE NOT_FOUND"}},
      {"GetPlexAtMissingTai", {store("pA1")}, get("//u/a/l/|/plex/{T9}"),
       {"TYPE NOT_FOUND"}},
      {"GetPlexTip", {store("pA1"), store("sA3")}, get("//u/a/l/|/plex"), {"pA1"}},
      {"PlexTipOfSealsOnlyIsTheirPlex", {store("sOnly")}, get("//u/s/only/|/plex"),
       {"sOnly.plex"}},
      {"GetSealTip", {store("sA3"), store("sA4k2"), store("pA2")}, get("//u/a/l/|/seal"),
       {"sA4k2"}},
      {"GetSealTipOfKey", {store("sA3"), store("sA4k2")}, get("//u/a/l/|/seal/{K1}"), {"sA3"}},
      {"GetSealByKeyTaiHash", {store("sA3")}, get("//u/a/l/|/seal/{K1}/{T3}/{sA3}"), {"sA3"}},
      {"GetSealTaiWithoutKey", {store("sA3")}, get("//u/a/l/|/seal//{T3}"),
       {"ERR Invalid seal version combination"}},
      {"GetSealHashWithoutTai", {store("sA3")}, get("//u/a/l/|/seal/{K1}//{sA3}"),
       {"TYPE INVALID"}},
      {"GetNothingStored", {}, get("//u/none/x"), {"ERR Packet not found"}},
      {"GetUnknownHash", {}, get("////{pA1}"), {"ERR Packet not found"}},
      {"GetByHash", {store("pA1")}, get("////{pA1}"), {"pA1"}},

      // Get: permissions and audit.
      {"GetWithReadPermissionIsAudited", {store("pA1")}, get("//u/a/l", Who::Anyone), {"pA1"},
       std::vector<std::string>{"audit " + kGet + "@anyone|//u/a/l"}},
      {"GetWithoutReadPermission", {store("pG")}, get("//g/a/l", Who::Anyone),
       {"ERR FORBIDDEN: no read permission"}, kNoEvents},
      {"GetBlobByHashNeedsNoPermission", {store("pG")}, get("////{pG.blob}", Who::Guest),
       {"pG.blob"}},
      {"GetDetachedPlexByHashAllowed", {store("pA1"), detach("{pA1}")},
       get("////{pA1}", Who::Anyone), {"pA1"}},
      {"GetDetachedPlexByHashRefused", {store("pG"), detach("{pG}")},
       get("////{pG}", Who::Anyone), {"ERR FORBIDDEN: no read permission"}},

      // List.
      {"ListRootAsInternal", {store("pA1"), store("pG")}, list("//"), {"g/", "repo/", "u/"}},
      {"ListApps", {store("pA1"), store("sOnly")}, list("//u/"), {"a/", "s/"}},
      {"ListLocationSegmentNamedTip", {store("pA1"), store("pTip")}, list("//u/a/"),
       {"l/", "tip/"}},
      {"ListLocation", {store("pA1"), store("pSub")}, list("//u/a/l/"), {"sub/", "|/"}},
      {"ListVersionKinds", {store("pA1"), store("sA3")}, list("//u/a/l/|/"), {"plex/", "seal/"}},
      {"ListPlexTais", {store("pA1"), store("pA2")}, list("//u/a/l/|/plex/"),
       {"{T1}/", "{T2}/"}},
      {"ListHashesAtTai", {store("pA2"), store("pA2b")}, list("//u/a/l/|/plex/{T2}/"),
       {"{A2lo#}", "{A2hi#}"}},
      {"ListSealKeys", {store("sA3"), store("sA4k2")}, list("//u/a/l/|/seal/"),
       {"{Klo}/", "{Khi}/"}},
      {"ListSealTaisOfKey", {store("sA3")}, list("//u/a/l/|/seal/{K1}/"), {"{T3}/"}},
      {"ListSealHashes", {store("sA3")}, list("//u/a/l/|/seal/{K1}/{T3}/"), {"{sA3}"}},
      {"ListNothingThere", {}, list("//u/none/"), kNothing},
      {"ListHashAddress", {store("pA1")}, list("////{pA1}"),
       {"ERR Hash method does not support listing"}},
      {"ListWithoutPermission", {store("pG")}, list("//g/", Who::Anyone),
       {"ERR FORBIDDEN: no list permission"}, kNoEvents},
      {"ListIsAudited", {store("pA1")}, list("//u/a/", Who::Anyone), {"l/"},
       std::vector<std::string>{"audit " + kList + "@anyone|//u/a/"}},
      {"ListVersionPartOutsideTheIndexInternal", {store("pA1")},
       list("//u/a/l/|//../../../../../../etc/"), kNothing},
      {"ListVersionPartOutsideTheIndexRing0", {store("pA1")},
       list("//u/a/l/|//../../../../../../etc/", Who::Ring0), kNothing},
      {"ListVersionPartOutsideTheIndexAnyone", {store("pA1")},
       list("//u/a/l/|//../../../../../../etc/", Who::Anyone), kNothing},

      // Tips.
      {"TipsOfApp", {store("pA1"), store("pDeep"), store("pTip")}, tips("//u/a/"),
       {"{pA1.vc}", "{pTip.vc}"}},
      {"TipsOfLocationAndChildren", {store("pA1"), store("pSub")}, tips("//u/a/l/"),
       {"{pA1.vc}", "{pSub.vc}"}},
      {"TipsBarePlexThenSeal", {store("pA1"), store("sA3")}, tips("//u/a/l/|/"),
       {"{pA1.vc}", "{sA3.vc}"}},
      {"TipsBareOfSealsOnly", {store("sOnly")}, tips("//u/s/only/|/"),
       {"{sOnly.plex.vc}", "{sOnly.vc}"}},
      {"TipsPerSealKey", {store("sA3"), store("sA4k2")}, tips("//u/a/l/|/seal/"),
       {"{KloSeal.vc}", "{KhiSeal.vc}"}},
      {"TipsWithoutFinalSlash", {}, tips("//u/a/l"),
       {"ERR MALFORMED_URC: TIPS coordinate must end with /"}},
      {"TipsOfHash", {store("pA1")}, tips("////{pA1}"),
       {"ERR MALFORMED_URC: TIPS requires Index method (coordinate), not hash"}},
      {"TipsWithPlexVersion", {}, tips("//u/a/l/|/plex/"),
       {"ERR INVALID_COORDINATE_VERSION: |/plex/ coordinate version not allowed in TIPS"}},
      {"TipsWithSealKey", {}, tips("//u/a/l/|/seal/{K1}/"),
       {"ERR INVALID_COORDINATE_VERSION: Unsupported coordinate version for TIPS"}},
      {"TipsOfGroup", {}, tips("//u/"),
       {"ERR INVALID coordinate: TIPS requires at least //group/app/"}},
      {"TipsWithoutPermission", {store("pG")}, tips("//g/a/", Who::Anyone),
       {"ERR FORBIDDEN: no list permission"}},
      {"TipsIsAudited", {store("pA1")}, tips("//u/a/", Who::Anyone), {"{pA1.vc}"},
       std::vector<std::string>{"audit " + kTips + "@anyone|//u/a/"}},
      {"TipsAfterSealOverNewerPlexKeepsOlderPlexTip", {store("pA1"), store("sA3")},
       tips("//u/a/l/|/"), {"{pA1.vc}", "{sA3.vc}"}},

      // Detach.
      {"DetachOnlyVersionPrunesTheLocation", {store("pA1")}, detach("{pA1}", Who::Ring0),
       kNothing,
       std::vector<std::string>{"audit " + kDetach + "@ring0|{pA1}", "watch - {pA1.vc}"}},
      {"DetachedLocationIsGone", {store("pA1"), store("pG"), detach("{pA1}")}, list("//"),
       {"g/", "repo/"}},
      {"DetachNewestPlexMovesTheTip", {store("pA1"), store("pA2"), detach("{pA2}")},
       get("//u/a/l"), {"pA1"}},
      {"DetachNewestPlexMovesThePlexTip", {store("pA1"), store("pA2"), detach("{pA2}")},
       tips("//u/a/l/|/"), {"{pA1.vc}"}},
      {"DetachLastSealOfKeyDropsTheKey", {store("sA3"), store("sA4k2"), detach("{sA4k2}")},
       list("//u/a/l/|/seal/"), {"{K1}/"}},
      {"DetachSealKeepsItsPlex", {store("sA3"), detach("{sA3}")}, list("//u/a/l/|/plex/"),
       {"{T3}/"}},
      {"DetachedSealLeavesPlexResolvable", {store("sA3"), detach("{sA3}")}, get("//u/a/l"),
       {"sA3.plex"}},
      {"DetachTwice", {store("pA1"), detach("{pA1}")}, detach("{pA1}"),
       {"ERR NOT_FOUND: hash not recorded"}},
      {"DetachSealTwice", {store("sA3"), detach("{sA3}")}, detach("{sA3}"),
       {"ERR NOT_FOUND: hash not recorded"}},
      {"DetachBlob", {store("pA1")}, detach("{pA1.blob}"), {"ERR NOT_FOUND: hash not recorded"}},
      {"DetachUnknownHash", {}, detach("{pA1}"), {"ERR NOT_FOUND: hash not recorded"}},
      {"DetachByAnyoneRefused", {}, detach("{pA1}", Who::Anyone),
       {"ERR FORBIDDEN: ring0 identity required"}},
      {"DetachByGuestRefused", {}, detach("nonsense", Who::Guest),
       {"ERR FORBIDDEN: ring0 identity required"}},
      {"DetachMalformedHash", {}, detach("abc"),
       {"ERR MALFORMED_HASH (abc): Invalid input size: Expected 48 chars, got 3 "}},
      {"DetachedTipOfSetupReloads", {store("pGSetup")}, detach("{pGSetup}"), kNothing,
       std::vector<std::string>{"hot-swap", "watch - {pGSetup.vc}"}},

      // Administrative coordinates.
      {"Ring1SetupReloads", {}, store("pR1Setup"), kNothing,
       std::vector<std::string>{"hot-swap", "watch + {pR1Setup.vc}"}},
      {"Ring1KeysOfOtherRing1ReloadNothing", {}, store("pR1Keys"), kNothing,
       std::vector<std::string>{"watch + {pR1Keys.vc}"}},
      {"SetupOfGroupRepoReloadsNothing", {}, store("pRepoSetup"), kNothing,
       std::vector<std::string>{"watch + {pRepoSetup.vc}"}},
      {"GroupSetupReloads", {}, store("pGSetup"), kNothing,
       std::vector<std::string>{"hot-swap", "watch + {pGSetup.vc}"}},
      {"UnsealedMembersRevalidateEmpty", {}, store("pGMembers"), kNothing,
       std::vector<std::string>{"revalidate g ", "watch + {pGMembers.vc}"}},
      {"IdentityReloadsTheName", {store("pIdentity")}, {Call::RepoName, ""}, {"elsewhere"}},
      {"NameOfNewRepository", {}, {Call::RepoName, ""}, {"localhost"}},

      // Subscriptions.
      {"WatchIsAuditedForEveryIdentity", {}, {Call::Watch, "//u/", Who::Internal}, kNothing,
       std::vector<std::string>{"audit " + kWatch + "<internal>|//u/", "subscribe-watch //u/"}},
      {"WatchByGuest", {}, {Call::Watch, "//u/a/", Who::Guest}, kNothing,
       std::vector<std::string>{"audit " + kWatch + "guest#u|//u/a/", "subscribe-watch //u/a/"}},
      {"WatchPrefixMustBeACoordinate", {}, {Call::Watch, "u/a/", Who::Ring0},
       {"ERR WATCH prefix must be coordinate starting with '//', got: 'u/a/'"}, kNoEvents},
      {"AuditByRing0IsAuditedFirst", {}, {Call::Audit, "ALL", Who::Ring0}, kNothing,
       std::vector<std::string>{"audit " + kAudit + "@ring0|ALL", "subscribe-audit ALL"}},
      {"AuditByInternalIsNotAudited", {}, {Call::Audit, "ALL", Who::Internal}, kNothing,
       std::vector<std::string>{"subscribe-audit ALL"}},
      {"AuditByRing1OtherThanRing0", {}, {Call::Audit, "ALL", Who::Anyone},
       {"ERR ERROR ACCESS_DENIED ring0 identity required"}, kNoEvents},
      {"AuditByGuest", {}, {Call::Audit, "ALL", Who::Guest},
       {"ERR ERROR ACCESS_DENIED ring0 identity required"}, kNoEvents},
  };
  return table;
}

// Runs every case against every backend, each in a fresh repository.
class Conformance : public ::testing::TestWithParam<std::tuple<NamedBackend, ConformanceCase>> {};

// Internal returns the default identity with no authentication. Every other identity must be
// accepted by authenticate, or the test fails, before it is used.
acl::Identity identity_for(repository::Repository& repo, Who who) {
  acl::Identity identity;
  switch (who) {
    case Who::Internal:
      return identity;
    case Who::Ring0:
      identity = acl::Ring1{"ring0", false};
      break;
    case Who::Anyone:
      identity = acl::Ring1{"anyone", false};
      break;
    case Who::Guest:
      identity = acl::Ring2Guest{"u", signer(9).verification_key};
      break;
  }
  EXPECT_TRUE(repo.authenticate(identity));
  return identity;
}

// The call's outcome in the table's form.
std::vector<std::string> run(repository::Repository& repo, const Step& step,
                             bool wire_type = false) {
  const World& w = world();
  const acl::Identity who = identity_for(repo, step.who);
  auto failed = [&](const Error& e) {
    if (wire_type) return std::vector<std::string>{"TYPE " + std::string(to_wire(e.code()))};
    return std::vector<std::string>{"ERR " + e.message()};
  };
  // The URC is parsed after filling placeholders; a parse error is reported like any repository
  // error.
  auto urc = [&]() { return packet::URC::parse(w.fill(step.arg)); };
  switch (step.call) {
    case Call::Store: {
      // at() throws for a packet name the world lacks, which ends the case.
      auto done = repo.store(w.packets.at(step.arg), who);
      return done ? std::vector<std::string>() : failed(done.error());
    }
    case Call::Detach: {
      auto done = repo.detach(w.fill(step.arg), who);
      return done ? std::vector<std::string>() : failed(done.error());
    }
    case Call::Get: {
      auto u = urc();
      if (!u) return failed(u.error());
      auto bytes = repo.get(*u, who);
      if (!bytes) return failed(bytes.error());
      // Maps the returned bytes back to the name of the identical stored packet. If none matches,
      // the bytes themselves appear in the failure.
      for (const auto& [name, packet] : w.packets) {
        if (packet == *bytes) return {name};
      }
      return {"unknown packet " + *bytes};
    }
    case Call::List:
    case Call::Tips: {
      auto u = urc();
      if (!u) return failed(u.error());
      auto lines = step.call == Call::List ? repo.list(*u, who) : repo.tips(*u, who);
      return lines ? *lines : failed(lines.error());
    }
    case Call::RepoName:
      // The name result is dereferenced without a check, so the table expects it always to be
      // present.
      return {*repo.get_repo_name()};
    case Call::Watch:
    case Call::Audit: {
      // Only the outcome and the events posted are checked here; no subscriber is given.
      auto done = step.call == Call::Watch
                      ? repo.subscribe_watch(nullptr, nullptr, w.fill(step.arg), who)
                      : repo.subscribe_audit(nullptr, nullptr, w.fill(step.arg), who);
      return done ? std::vector<std::string>() : failed(done.error());
    }
  }
  return {};
}

TEST_P(Conformance, Case) {
  const auto& [backend, c] = GetParam();
  const World& w = world();
  // A fresh directory, event recorder and repository per case keep cases from seeing each other's
  // data.
  testsupport::TempDir dir;
  auto events = std::make_shared<RecordingEvents>();
  testing::TestLoops loops;  // never run: the relay's task waits unstarted
  auto repo = backend.open(
      {dir.path(), "$argon2id$v=19$m=8,t=1,p=1$", events, [] { return kNow; }, loops.executor()});
  ASSERT_TRUE(repo) << repo.error().full();
  for (const Step& step : c.setup) {
    const auto got = run(**repo, step);
    // Setup steps must not fail. They run with wire_type off, so any failure starts with "ERR ".
    ASSERT_TRUE(got.empty() || got[0].rfind("ERR ", 0) != 0) << step.arg << ": " << got[0];
  }
  // Drops the setup's events, leaving only those the checked call posts.
  events->take();
  std::vector<std::string> want;
  for (const std::string& line : c.want) want.push_back(w.fill(line));
  // The wire-type form is chosen only when the first wanted line starts with "TYPE ".
  std::vector<std::string> got = run(**repo, c.call, !want.empty() && want[0].rfind("TYPE ", 0) == 0);
  EXPECT_EQ(got, want);
  // Events are compared only where the case sets them; kNoEvents requires none.
  if (c.events) {
    std::vector<std::string> want_events;
    for (const std::string& line : *c.events) want_events.push_back(w.fill(line));
    EXPECT_EQ(events->take(), want_events);
  }
}

// The head read and the tip hash decide from what get would return: for
// every Get case the same outcome, message and audit lines, the head cut
// where the whole packet's blank line is, the hash its mark line's.
// (The internal identity's tip hash resolves without get's checks and
// answers for itself.)
class HeadRead : public Conformance {};

// Keeps only the cases whose checked call is a Get, for HeadRead.
std::vector<ConformanceCase> get_cases() {
  std::vector<ConformanceCase> out;
  for (const ConformanceCase& c : cases()) {
    if (c.call.call == Call::Get) out.push_back(c);
  }
  return out;
}

TEST_P(HeadRead, AgreesWithGet) {
  const auto& [backend, c] = GetParam();
  const World& w = world();
  testsupport::TempDir dir;
  auto events = std::make_shared<RecordingEvents>();
  testing::TestLoops loops;
  auto repo = backend.open(
      {dir.path(), "$argon2id$v=19$m=8,t=1,p=1$", events, [] { return kNow; }, loops.executor()});
  ASSERT_TRUE(repo) << repo.error().full();
  // Setup outcomes are ignored here; Conformance checks them.
  for (const Step& step : c.setup) (void)run(**repo, step);
  auto urc = packet::URC::parse(w.fill(c.call.arg));
  // Cases whose text does not parse as a URC have nothing to read and are skipped.
  if (!urc) GTEST_SKIP() << "no URC to read";
  const acl::Identity who = identity_for(**repo, c.call.who);
  events->take();
  auto whole = (*repo)->get(*urc, who);
  // Captures get's audit lines. get_head and tip_hash must each post exactly the same lines
  // afterwards.
  const std::vector<std::string> get_events = events->take();
  auto head = (*repo)->get_head(*urc, who);
  EXPECT_EQ(events->take(), get_events);
  auto tip = (*repo)->tip_hash(*urc, who);
  EXPECT_EQ(events->take(), get_events);
  // Both must succeed or both fail; on a mismatch the message shown is the error of whichever one
  // failed.
  ASSERT_EQ(head.has_value(), whole.has_value()) << (whole ? head.error().full() : whole.error().full());
  if (!whole) {
    EXPECT_EQ(head.error().full(), whole.error().full());
    EXPECT_EQ(head.error().code(), whole.error().code());
    // For the internal identity, the tip hash is not compared on failure.
    if (c.call.who == Who::Internal) return;
    // Not found answers with a successful empty hash. Any other refusal must be the same error as
    // get's.
    if (whole.error().code() == ErrorCode::NotFound) {
      ASSERT_TRUE(tip);
      EXPECT_FALSE(*tip);
    } else {
      ASSERT_FALSE(tip);
      EXPECT_EQ(tip.error().full(), whole.error().full());
    }
    return;
  }
  // On success the head is the header part of get's packet, cut at its blank line. The tip is that
  // packet's hash.
  const auto split = packet::try_headers_data(*whole);
  ASSERT_TRUE(split);
  EXPECT_EQ(*head, split->headers);
  ASSERT_TRUE(tip) << tip.error().full();
  EXPECT_EQ(*tip, std::optional<std::string>(packet::Packet::from_trusted_view(*whole).pkt_hash()));
}

// Test names join backend and case, such as "filesystem_GetByHash".
INSTANTIATE_TEST_SUITE_P(
    Table, Conformance,
    ::testing::Combine(::testing::ValuesIn(conformance_backends()), ::testing::ValuesIn(cases())),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

// The same naming for the head-read cases, run over every backend.
INSTANTIATE_TEST_SUITE_P(
    GetCases, HeadRead,
    ::testing::Combine(::testing::ValuesIn(conformance_backends()), ::testing::ValuesIn(get_cases())),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace vusk::vuskd::testing
