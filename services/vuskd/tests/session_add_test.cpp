// ADD over real sessions on a filesystem repository.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "session_requests.hpp"
#include "session_testing.hpp"
#include "test_loops.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/thin.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::testing {
namespace {

// The markline prefix; the value after it names a stored packet by type letter and hash, e.g.
// "P.<hash>" for a Plex or "B.<hash>" for a Blob.
const std::string kRef = kMark + ": ";

// The member key the default bootstrap token gives ring0.
TestSigner ring0_member(const std::string& repo_vkey) {
  // The PHC text has empty salt and hash parts; only its argon2id cost fields feed the derivation
  // below.
  const auto params = repository::bootstrap::parse_phc("$argon2id$v=19$m=12288,t=3,p=1$").value();
  // The default ring0 bootstrap token of FilesystemOptions, salted by the ring name and the
  // repository key, gives the derived token.
  const std::string token =
      repository::bootstrap::compute_derived_token(repository::FilesystemOptions().ring0_bootstrap_token,
                                        repository::bootstrap::password_salt("ring0", repo_vkey), params)
          .value();
  // The signing key is hashed from "<derived token>/ring0/<repository key>", and the member is
  // that key's pair.
  const std::string secret = token + "/ring0/" + repo_vkey;
  const Bytes32 key = vsb3::derive_key_from_secret(as_bytes(secret)).value();
  return TestSigner{vsb3::t_b64a_h3_encode('&', key),
                    vsb3::t_b64a_h3_encode('V', vsb3::get_verification_key(key).value())};
}

// Each test gets a fresh temporary repository, a session server on TCP and one client that has
// already sent HELLO, so every ADD below runs inside that one session.
class AddSessions : public ::testing::Test {
 protected:
  AddSessions() {
    // The loops run first because the repository is built on their executor.
    loops_.run_in_background();
    repo_ = repository::FilesystemRepository::new_with_phc(dir_.path() + "/repo", {},
                                                            loops_.executor())
                .value();
    server_ = std::make_unique<SessionServer>(repo_, make_config());
    // ring0's stored key pair in the repository, kept apart from the member key derived from the
    // bootstrap token.
    const keys::KeyPair pair = keys::ring0_default_keypair(*repo_).value();
    ring0_ = TestSigner{pair.signing_key, pair.verification_key};
    member_ = ring0_member(pair.verification_key);
    client_.emplace(TestClient::tcp(server_->tcp_port()));
    // All later requests name this Session-ID.
    sid_ = reply_header(client_->roundtrip(hello_request()).value(), "Session-ID");
  }
  // Torn down in order, client, then server, then repository, before the temporary directory goes
  // away with the remaining members.
  ~AddSessions() override {
    client_.reset();
    server_.reset();
    repo_.reset();
  }

  // The reply data of an ADD sent as ring0, or as anyone.
  std::string add(std::string_view data, bool as_anyone = false) {
    // The ring0 path is sealed with member_ as "localhost/ring0/<sid>" and addressed to "repo";
    // the anyone path is sent unsigned.
    const std::string request =
        as_anyone ? anyone_request("ADD", data, sid_)
                  : seal_request({"ADD", std::string(data), "localhost/ring0/" + sid_, "repo",
                                  std::nullopt, member_});
    auto reply = client_->roundtrip(request);
    // A transport failure becomes "<message>", so table rows show it as a mismatch instead of
    // stopping the test.
    return reply ? reply_data(*reply) : "<" + reply.error().message() + ">";
  }
  // The stored packet of a hash text.
  std::string stored(std::string_view hash) {
    // The URC is "////" followed by the hash, read as the internal identity; a failed read returns
    // "" so the comparison fails visibly.
    const packet::URC urc = packet::URC::parse("////" + std::string(hash)).value();
    auto bytes = repo_->get(urc, acl::Identity(acl::Internal{}));
    return bytes ? *bytes : "";
  }
  // Stores a Plex as ring0 through ADD; returns its hash text.
  std::string add_plex(std::string_view data) {
    const std::string reply = add(data);
    // A stored Plex replies with two lines of hashes; the first is its packet hash.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 2) << reply;
    return reply.substr(0, reply.find('\n'));
  }

  testsupport::TempDir dir_;
  TestLoops loops_;
  std::shared_ptr<repository::FilesystemRepository> repo_;
  std::unique_ptr<SessionServer> server_;
  std::optional<TestClient> client_;
  TestSigner ring0_;   // the repository key: ring0's stored key
  TestSigner member_;  // ring0's member, from the default bootstrap token
  std::string sid_;
};

// A Plex of `data` at //g/a/l with `extra` headers, stored as the internal
// identity; returns its hash text.
std::string store_plex(repository::Repository& repo, std::vector<packet::HeaderPair> extra,
                       std::string_view data) {
  // The fixed TAI keeps the stored Plex independent of the clock; it is stored directly, bypassing
  // the session.
  const std::string plex =
      packet::create_plex("g", "a", "l", "1700000000:000000000", extra, data).value();
  EXPECT_TRUE(repo.store(plex, acl::Identity(acl::Internal{})));
  return std::string(packet::read_packet_view(plex)->pkt_hash());
}

TEST_F(AddSessions, RefusesWithTheFirstFailure) {
  const std::string plex = store_plex(*repo_, {}, "d");
  // A well-formed 'P' hash text that nothing stored, so the reference fails at lookup rather than
  // at parsing.
  const std::string missing_plex = vsb3::t_b64a_h3_encode('P', seed_bytes(9));
  const TestSigner a = signer(5), b = signer(6);
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the reply line
    bool as_anyone = false;
  };
  // Replies give the error code and then the message, and these messages begin with the code too,
  // hence "INVALID" twice.
  const std::string invalid = "ERROR INVALID INVALID headers: ";
  // Group, App, Location and TAI must come before a Plex reference line; other headers may follow
  // it.
  const std::string after_ref = " must be listed before 🖧: P.";
  // Rows without a blank line carry headers only and no data. A lone leading LF reads as a
  // malformed header line, while "\n\n" opens an empty header section and then data, which is
  // refused as a top-level Blob. Data-Length accepts plain digits only, so "00" and "+5" fail, and
  // 2^64 fails when converted. A signing key echoed in an error appears as "&.<redacted>".
  const Case cases[] = {
      {"header section not UTF-8", "X: \xff\n\nd", "ERROR INTERNAL " + utf8_error("X: \xff\n")},
      {"no colon-blank", "Group:g\n\nd", invalid + "missing ': '"},
      {"leading single LF", "\nhello", invalid + "missing ': '"},
      {"Seal-Sig", "Group: g\nSeal-Sig: x\n\nd", invalid + "Seal-Sig not allowed"},
      {"second blob ref", kRef + "B.1\n" + kRef + "B.2\n", invalid + "duplicate blob ref"},
      {"second plex ref", kRef + "P.1\n" + kRef + "P.2\n", invalid + "duplicate plex ref"},
      {"seal ref", kRef + "S.1\n", invalid + "Seal markline not supported in PAC create mode"},
      {"empty ref", kRef + "\n", invalid + "unrecognized markline value ()"},
      {"other ref", kRef + "X.1\n", invalid + "unrecognized markline value (X.1)"},
      {"key as ref", kRef + a.signing_key + "\n",
       invalid + "unrecognized markline value (&.<redacted>)"},
      {"TAI after plex ref", kRef + "P.1\nTAI: x\n", invalid + "TAI" + after_ref},
      {"Location after plex ref", kRef + "P.1\nLocation: x\n", invalid + "Location" + after_ref},
      {"App after plex ref", kRef + "P.1\nApp: x\n", invalid + "App" + after_ref},
      {"Group after plex ref", kRef + "P.1\nGroup: x\n", invalid + "Group" + after_ref},
      {"second Seal-By", "Seal-By: a\nSeal-By: b\n", invalid + "duplicate Seal-By"},
      {"second Data-Length", "Data-Length: 1\nData-Length: 1\n",
       invalid + "duplicate Data-Length"},
      {"empty Data-Length", "Group: g\nData-Length: \n", invalid + "invalid Data-Length"},
      {"Data-Length 00", "Group: g\nData-Length: 00\n", invalid + "invalid Data-Length"},
      {"Data-Length +5", "Group: g\nData-Length: +5\n", invalid + "invalid Data-Length"},
      {"Data-Length beyond 64 bits", "Data-Length: 18446744073709551616\n",
       "ERROR INTERNAL number too large to fit in target type"},
      {"TAI not parsing", "TAI: soon\n\nd",
       "ERROR INTERNAL " + packet::Tai::parse("soon").error().message()},
      {"Data-Length mismatch", "Group: g\nData-Length: 3\n\nabcd", invalid + "Data-Length mismatch"},
      {"blob Data-Length with empty data", "Data-Length: 3\n", invalid + "Data-Length mismatch"},
      {"blob ref and data", kRef + "B.1\nGroup: g\n\nabc",
       invalid + "🖧: B... cannot be combined with inline data"},
      {"plex ref not stored", "Location: x\n" + kRef + missing_plex + "\n",
       "ERROR NOT_FOUND Packet not found"},
      {"key part not decodable", "Location: x\nSeal-By: V.x junk\n",
       "ERROR INVALID INVALID Seal-By secret key: Invalid input size: Expected 48 chars, got 4"},
      {"key part not a signing key", "Location: x\nSeal-By: x " + a.verification_key + "\n",
       "ERROR INTERNAL Expected signing key (&...) got V"},
      {"key pair not matching", "Location: x\nSeal-By: " + a.verification_key + " " +
       b.signing_key + "\n", "ERROR INTERNAL Signing key did not match provided " +
       a.verification_key},
      {"stored key as anyone", "Location: x\nSeal-By: latest\n",
       "ERROR UNAUTHORIZED UNAUTHORIZED Seal-By requires authenticated identity -- set "
       "VUSK_SIGNER or use --signer", true},
      {"Seal-By of no form", "Location: x\nSeal-By: newest\n",
       "ERROR INVALID INVALID Seal-By: " + packet::validate_verifying_key("newest").error().message()},
      {"stored key missing", "Location: x\nSeal-By: " + a.verification_key + "\n",
       "ERROR NOT_FOUND key not found"},
      {"group with CR", "Group: g\r\n\nd",
       "ERROR INTERNAL " + packet::create_plex("g\r", "index", "root", "1700000000:000000000",
                                               {}, "d").error().message()},
      {"top-level blob", "\n\nhello",
       "ERROR FORBIDDEN FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or Seal"},
      {"plex ref alone builds a blob", kRef + plex + "\n\nhello",
       "ERROR FORBIDDEN FORBIDDEN: top-level Blob STORE is not allowed; wrap blob in Plex or Seal"},
      // Well past the 300 s bound: the rows before it may take seconds on a
      // loaded machine, which would bring 301 s back within it.
      {"TAI too far ahead", "TAI: " + tai_at(330) + "\n\nd", "ERROR INTERNAL TAI_IN_FUTURE"},
  };
  // Every row runs as ring0 over the same session except where as_anyone is set; the row name is
  // printed on a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.data, c.as_anyone), c.want) << c.name;
  }
}

// Missing fields take defaults: Group "public", App "index", Location "root". "Data-Length: 0"
// without a blank line still gives empty data.
TEST_F(AddSessions, BuildsWhatTheHeadersAsk) {
  struct Case {
    const char* name;
    std::string data;
    std::string group, app, location, data_of;
  };
  const Case cases[] = {
      {"location alone", "Location: docs\n\nhello", "public", "index", "docs", "hello"},
      {"all fields", "Group: g\nApp: a\nLocation: l\n\nhello", "g", "a", "l", "hello"},
      {"Data-Length 0 with no data", "Location: e\nData-Length: 0\n", "public", "index", "e", ""},
      {"last value counts", "App: x\nApp: y\n\nd", "public", "y", "root", "d"},
  };
  for (const Case& c : cases) {
    const std::string hash = add_plex(c.data);
    const auto plex = packet::read_packet(stored(hash));
    ASSERT_TRUE(plex) << c.name;
    const packet::Unpacked u = plex->unpack();
    EXPECT_EQ(std::string(u.group.value_or("")), c.group) << c.name;
    EXPECT_EQ(std::string(u.app.value_or("")), c.app) << c.name;
    EXPECT_EQ(std::string(u.location.value_or("")), c.location) << c.name;
    EXPECT_EQ(std::string(u.data), c.data_of) << c.name;
  }
  // The location tip of //public/index/docs resolves to the Plex that the first row stored, whose
  // data is "hello".
  const auto tip = repo_->get(packet::URC::parse("//public/index/docs").value(),
                              acl::Identity(acl::Internal{}));
  ASSERT_TRUE(tip) << tip.error().full();
  EXPECT_EQ(reply_data(*tip), "hello");
}

TEST_F(AddSessions, StoresACompletePacketUnchanged) {
  // A complete signed Seal sent as ADD data is stored byte for byte, and the reply is its hashes
  // text.
  const std::string seal =
      packet::create_seal(ring0_.signing_key, "public", "index", "whole", tai_at(0), {}, "x")
          .value();
  EXPECT_EQ(add(seal), packet::read_packet_view(seal)->hashes());
  EXPECT_EQ(stored(packet::read_packet_view(seal)->pkt_hash()), seal);
}

TEST_F(AddSessions, BuildsOnAPlexReference) {
  // Held as the internal identity with two custom headers, so the later Plex shows how old and new
  // headers merge.
  const std::string old = store_plex(*repo_, {{"Title", "old"}, {"Z", "z"}}, "body");

  // Sealed unchanged with the caller's stored key.
  const std::string sealed = add(kRef + old + "\nSeal-By: latest\n");
  const std::string seal_hash = sealed.substr(0, sealed.find('\n'));
  // The reply is the stored Seal's hashes text, and its second line begins with the wrapped Plex's
  // hash.
  EXPECT_EQ(sealed, packet::read_packet_view(stored(seal_hash))->hashes());
  EXPECT_EQ(sealed.substr(sealed.find('\n') + 1, old.size()), old);
  const std::string seal = stored(seal_hash);
  // After the fixed Seal head comes the referenced Plex, byte for byte.
  EXPECT_EQ(seal.substr(packet::kSealHeadSize), stored(old));
  // "latest" picks the caller's stored key, which for ring0 is the repository key, not the
  // bootstrap member key.
  EXPECT_EQ(reply_header(seal, "Seal-By"), ring0_.verification_key);

  // A new Plex over the old one's fields, with both Title headers.
  const std::string title = add_plex("Title: new\nLocation: moved\n" + kRef + old + "\nA: after\n");
  // Group and TAI come from the old Plex; the Location header before the reference overrides its
  // location.
  const auto plex = packet::read_packet(stored(title)).value();
  const packet::Unpacked u = plex.unpack();
  EXPECT_EQ(std::string(*u.group) + "/" + std::string(*u.location) + "/" + std::string(*u.tai),
            "g/moved/1700000000:000000000");
  EXPECT_EQ(u.data, "body");
  std::string headers;
  for (const packet::HeaderPair& h : u.custom_headers()) {
    headers += std::string(h.name) + "=" + std::string(h.value) + ";";
  }
  // Custom headers come out ordered by name, both Titles are kept with the new one first, and "A"
  // after the reference line is allowed.
  EXPECT_EQ(headers, "A=after;Title=new;Title=old;Z=z;");

  // A Plex over a stored Blob's data.
  const std::string blob = packet::create_blob("blob data").value();
  ASSERT_TRUE(repo_->store(blob, acl::Identity(acl::Internal{})));
  const std::string over_blob =
      add_plex("Group: g\n" + kRef + std::string(packet::read_packet_view(blob)->pkt_hash()) + "\n");
  EXPECT_EQ(reply_data(stored(over_blob)), "blob data");
}

TEST_F(AddSessions, NoSigningKeyReachesTheLog) {
  const TestSigner other = signer(6);
  std::ostringstream log_text;
  // Trace only for the PAC command and socket loggers, which see both the header text and the raw
  // request.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text),
                     "off,vuskd::commands::pac=trace,vuskd::socket=trace");
  const std::string signed_reply =
      add("Location: signed\nSeal-By: " + ring0_.verification_key + " " + ring0_.signing_key +
          "\n\nd");
  const std::string refused = add("Location: refused\nSeal-By: " + ring0_.verification_key +
                                  " " + other.signing_key + "\nSecret-Key: " +
                                  other.signing_key + "\nNote: " + other.signing_key +
                                  "\n\nd");
  // Restored before log_text goes out of scope, so later tests do not write into a dead stream.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), "off");

  // A signed Plex replies with three lines of hashes, one more than an unsigned Plex.
  EXPECT_EQ(std::count(signed_reply.begin(), signed_reply.end(), '\n'), 3) << signed_reply;
  EXPECT_EQ(refused, "ERROR INTERNAL Signing key did not match provided " +
                         ring0_.verification_key);
  const std::string text = log_text.str();
  // The logged Seal-By keeps the verification key and drops the signing half that followed it.
  EXPECT_NE(text.find("PAC: Location: signed\nSeal-By: " + ring0_.verification_key + "\n"),
            std::string::npos) << text;
  // Secret-Key's value is redacted by header name; Note's value, also a signing key, must not
  // appear either.
  EXPECT_NE(text.find("Secret-Key: <redacted>"), std::string::npos);
  EXPECT_EQ(text.find(ring0_.signing_key), std::string::npos) << text;
  EXPECT_EQ(text.find(other.signing_key), std::string::npos);
}

}  // namespace
}  // namespace vusk::vuskd::testing
