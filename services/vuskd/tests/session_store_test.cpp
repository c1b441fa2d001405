// STORE, DETACH and MEMBERS through real sessions over both backends, as
// a client meets them.
#include <gtest/gtest.h>

#include "session_backends.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/packet/build.hpp"

namespace vusk::vuskd::testing {
namespace {

// Every test shares one connection, greeted in the constructor, and every request reuses its
// session id.
class StoreSessions : public BackendSessions {
 protected:
  // The base constructor has already started `server_`, so its port is known when `client_` is
  // initialized.
  StoreSessions() : client_(TestClient::tcp(server_->tcp_port())) {
    sid_ = reply_header(client_.roundtrip(hello_request()).value(), "Session-ID");
  }

  // The reply data (or error line) of a request signed by the repository key as ring0.
  std::string as_ring0(std::string_view app, std::string_view data) {
    return answer(ring0_request(app, data, sid_));
  }
  std::string as_anyone(std::string_view app, std::string_view data) {
    return answer(anyone_request(app, data, sid_));
  }
  // A transport error becomes "<message>", so the failing EXPECT_EQ shows it instead of an empty
  // string.
  std::string answer(const std::string& request) {
    auto reply = client_.roundtrip(request);
    return reply ? reply_data(*reply) : "<" + reply.error().message() + ">";
  }

  TestClient client_;
  std::string sid_;
};
VUSK_ON_BOTH_BACKENDS(StoreSessions);

std::string plex(std::string_view location, std::string_view data, std::string tai = tai_at(0)) {
  return packet::create_plex("g", "a", location, tai, {}, data).value();
}

// STORE answers one hash line per layer, outermost first. A Seal gives its own hash, its inner
// Plex and its Blob.
TEST_P(StoreSessions, StoreAnswersTheHashesOfEveryLayer) {
  const std::string tai = tai_at(0);
  const std::string seal =
      packet::create_seal(repo_key_.signing_key, "g", "a", "l", tai, {}, "body").value();
  const std::string inner = plex("l", "body", tai);
  const std::string blob = packet::create_blob("body").value();
  const std::string seal_lines =
      hash_of(seal) + "\n" + hash_of(inner) + "\n" + hash_of(blob) + "\n";
  // This Plex shares the "body" Blob with the Seal. Its thin form only resolves because the Seal
  // row has already stored that Blob.
  const std::string other = plex("m", "body");  // the same Blob, now stored
  const std::string lone = plex("n", "other");
  const std::string thin(packet::as_thin(other).value());

  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // Rows run in order. The repeated Seal shows that a duplicate store gives the same lines, and
  // the thin row depends on the first row.
  const Case cases[] = {
      {"seal", seal, seal_lines},
      {"the same seal again", seal, seal_lines},
      {"plex", lone,
       hash_of(lone) + "\n" + hash_of(packet::create_blob("other").value()) + "\n"},
      {"thin plex over a stored blob", thin, hash_of(other) + "\n" + hash_of(blob) + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_ring0("STORE", c.data), c.want) << c.name;
  // The thin form was stored as the whole Plex.
  EXPECT_EQ(repo_->get(packet::URC::parse("////" + hash_of(other)).value(),
                       acl::Identity(acl::Internal{}))
                .value(),
            other);
}

TEST_P(StoreSessions, StoreRefusals) {
  const std::string unstored = plex("l", "never stored");
  const std::string unstored_blob = hash_of(packet::create_blob("never stored").value());
  // A thin Seal whose last line names a Blob where its Plex belongs.
  const std::string seal =
      packet::create_seal(repo_key_.signing_key, "g", "a", "l", tai_at(0), {}, "x").value();
  // The Seal's final mark line is cut off and replaced with one that names the "x" Blob's hash
  // instead of its Plex.
  std::string seal_over_blob(packet::as_thin(seal).value());
  seal_over_blob.resize(seal_over_blob.size() - packet::kMarkLineSize);
  seal_over_blob += kMark + ": " + hash_of(packet::create_blob("x").value()) + "\n";
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"null packet", null_request("GET"), "ERROR INVALID Null packets cannot be stored"},
      {"null mark line then garbage", kMark + ": 0.garbage",
       "ERROR INVALID Null packets cannot be stored"},
      {"thin plex without its blob", std::string(packet::as_thin(unstored).value()),
       "ERROR NOT_FOUND inner packet " + unstored_blob + " not found"},
      {"top-level blob", packet::create_blob("x").value(),
       "ERROR FORBIDDEN FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or "
       "Seal"},
      // Well past the 300 s bound, so slow rows before it cannot bring it within.
      {"tai 330 s ahead", plex("l", "later", tai_at(330)), "ERROR INTERNAL TAI_IN_FUTURE"},
      {"thin seal over a blob", seal_over_blob, "ERROR INVALID Thin Seal must reference Plex"},
      {"damaged blob", packet::create_blob("x").value() + "y",
       "ERROR INVALID Blob packets have no thin format (thin == full)"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_ring0("STORE", c.data), c.want) << c.name;
}

// DETACH checks identity before the argument, so anyone is refused even with "not a hash". Ring0
// needs the exact hash with no trailing LF.
TEST_P(StoreSessions, DetachIsForRing0AndTakesOneExactHash) {
  const std::string stored = plex("l", "to detach");
  // The first answer line must start with "P.", the start of a Plex hash, before the rows can
  // detach it.
  ASSERT_EQ(as_ring0("STORE", stored).substr(0, 2), "P.");
  const std::string hash = hash_of(stored);
  const std::string unknown = vsb3::t_b64a_h3_encode('P', seed_bytes(3));
  // The expected text comes from validate_packet_hash itself, so the test follows its wording.
  const std::string bad_hash =
      "ERROR INVALID hash " + packet::validate_packet_hash(hash + "\n").error().message();
  struct Case {
    const char* name;
    bool ring0;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"anyone, bad argument", false, "not a hash",
       "ERROR FORBIDDEN DETACH requires ring0 identity"},
      {"anyone, stored hash", false, hash, "ERROR FORBIDDEN DETACH requires ring0 identity"},
      {"trailing LF", true, hash + "\n", bad_hash},
      {"not utf-8", true, "\xff", "ERROR INVALID hash Expected utf-8 argument"},
      {"unknown hash", true, unknown, "ERROR NOT_FOUND NOT_FOUND: hash not recorded"},
      {"stored hash", true, hash, "OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ring0 ? as_ring0("DETACH", c.data) : as_anyone("DETACH", c.data), c.want)
        << c.name;
  }
  // Out of the index, still fetchable by hash.
  const acl::Identity internal{acl::Internal{}};
  // After detaching, the Plex is gone from its location index but can still be fetched by hash.
  EXPECT_FALSE(repo_->get(packet::URC::parse("//g/a/l/|/plex/" + tai_at(0)).value(), internal));
  EXPECT_EQ(repo_->get(packet::URC::parse("////" + hash).value(), internal).value(), stored);
}

// MEMBERS accepts a "//group" shorthand or the full members address, and reads only the first line
// of its data.
TEST_P(StoreSessions, MembersByShorthandAndByAddress) {
  const std::string admin = vkey_text(0x21);
  const std::string plain = vkey_text(0x22);
  const std::string members =
      packet::create_seal(repo_key_.signing_key, "g", "admin", "members", tai_at(0),
                          {{"Member", admin + " ops admin"}, {"Member", plain}}, "")
          .value();
  ASSERT_TRUE(repo_->store(members, acl::Identity(acl::Internal{})));
  // The members Seal signed by the repository key, addressed by that key's verification key.
  const std::string address = "//g/admin/members/|/seal/" + repo_key_.verification_key;
  // The Member header "ops admin" comes back as "admin ops". A member with no roles comes back as
  // its key alone.
  const std::string lines = admin + " admin ops\n" + plain;

  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"shorthand", "//g", lines},
      {"members address", address, lines},
      {"first line only, CR LF", "//g\r\nignored", lines},
      {"plex version", "//g/admin/members/|/plex/1",
       "ERROR INVALID coordinate_version must be |/seal/<verification-key>"},
      {"empty group", "//",
       "ERROR INVALID group name " + packet::validate_group_app("", "Group").error().message()},
      {"no leading slashes", "g", "ERROR INVALID URC must start with //"},
      {"not utf-8", "//g\xff", "ERROR INVALID arguments Expected utf-8 argument"},
      {"nothing stored", "//h", "ERROR NOT_FOUND membership: no seal found at 'h'"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_ring0("MEMBERS", c.data), c.want) << c.name;
  // Anyone may not read the members Seal.
  EXPECT_EQ(as_anyone("MEMBERS", address), "ERROR FORBIDDEN access denied to '" + address + "'");
}

// Delegates in a members packet are expanded only when the requester may read their target.
// Otherwise they are answered as their raw Member-Delegate line.
TEST_P(StoreSessions, MembersExpandOnlyDelegatesTheRequesterMayRead) {
  const TestSigner alice = signer(0x31);  // ring1 alice may use //public/ only
  const TestSigner hidden = signer(0x32);  // a member of the private group priv
  const std::string friend_key = vkey_text(0x33);
  const std::string open_key = vkey_text(0x34);
  const TestSigner carol = signer(0x35);  // keeps an open member packet in //public/
  const std::string repo = repo_key_.verification_key;
  const acl::Identity internal{acl::Internal{}};
  // Every fixture Seal is stored as Internal, 5 s in the past.
  auto seal = [&](const TestSigner& by, std::string_view group, std::string_view app,
                  std::string_view location, const std::vector<packet::HeaderPair>& headers) {
    const std::string packet =
        packet::create_seal(by.signing_key, group, app, location, tai_at(-5), headers, "")
            .value();
    EXPECT_TRUE(repo_->store(packet, internal)) << group << "/" << app << "/" << location;
  };
  // Ring1 alice gets read, write and list rights under //public/ only.
  seal(repo_key_, "repo", "admin", "ring1/alice/setup",
       {{"ACL-Rule", "rwl //public/"}, {"Member", alice.verification_key},
        {"Ring1-Name", "alice"}});
  seal(repo_key_, "priv", "admin", "members", {{"Member", hidden.verification_key + " secret"}});
  seal(repo_key_, "team", "admin", "setup", {{"Ring2-Name", "team"}});
  // Team's membership delegates to priv's members Seal, which the repository key signs.
  seal(repo_key_, "team", "admin", "members",
       {{"Member-Delegate", "priv|" + repo + " dynamic *"}});
  // Carol's member list in //public/, which alice's open delegate points to.
  seal(carol, "public", "admin", "members", {{"Member", open_key + " open"}});
  // Alice's own member packet, in a group she may write, pulls in priv.
  const std::string priv_link = "priv|" + repo + " dynamic *";
  const std::string open_link = "public|" + carol.verification_key + " dynamic";
  seal(alice, "public", "admin", "members",
       {{"Member", friend_key + " friend"}, {"Member-Delegate", priv_link},
        {"Member-Delegate", open_link}});

  const std::string alices = "//public/admin/members/|/seal/" + alice.verification_key;
  const std::string teams = "//team/admin/members/|/seal/" + repo;
  // Labels that the loop uses to pick the signer, group and location of each request.
  const std::string as_alice = "alice";
  const std::string as_ring0 = "ring0";
  const std::string as_hidden = "team: priv's member";
  const std::string as_stranger = "team: a stranger";
  struct Case {
    const char* name;
    std::string who;
    std::string data;
    std::string want;
  };
  // In the first row alice may read //public/ but not //priv, so only the open delegate expands
  // and the priv delegate stays as a line. Ring0 sees both expanded.
  const Case cases[] = {
      {"a delegate alice may not read is its line", as_alice, alices,
       friend_key + " friend\n" + open_key + "\nMember-Delegate: " + priv_link},
      {"ring0 may read it: expanded", as_ring0, alices,
       friend_key + " friend\n" + hidden.verification_key + " secret\n" + open_key},
      {"the private root itself stays refused", as_alice, "//priv",
       "ERROR FORBIDDEN access denied to '//priv/admin/members/|/seal/" + repo + "'"},
      // Authentication follows the delegate as before: priv's member is a
      // member of team, who may read team's members but not priv's.
      {"a member through the delegate", as_hidden, teams, "Member-Delegate: " + priv_link},
      {"ring0 sees the team expanded", as_ring0, "//team", hidden.verification_key + " secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    // Alice signs in group "repo" at "localhost/alice/<sid>" as ring1 alice.
    if (c.who == as_alice) {
      request = seal_request({"MEMBERS", c.data, "localhost/alice/" + sid_, "repo", std::nullopt,
                              alice});
    } else if (c.who == as_hidden || c.who == as_stranger) {
      // Team requests are signed in group "team" at "localhost/<sid>", either by priv's member or
      // by signer(0x36), who is in no list.
      request = seal_request({"MEMBERS", c.data, "localhost/" + sid_, "team", std::nullopt,
                              c.who == as_hidden ? hidden : signer(0x36)});
    } else {
      request = ring0_request("MEMBERS", c.data, sid_);
    }
    EXPECT_EQ(answer(request), c.want);
  }
  // Without the delegate a stranger is only a guest of team, and may not read its members.
  const std::string stranger = answer(seal_request(
      {"MEMBERS", teams, "localhost/" + sid_, "team", std::nullopt, signer(0x36)}));
  EXPECT_TRUE(stranger.starts_with("ERROR ")) << stranger;
}

}  // namespace
}  // namespace vusk::vuskd::testing
