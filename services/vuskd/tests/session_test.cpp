// Real sessions over TCP loopback and Unix sockets.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_fake_repository.hpp"
#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::vuskd::testing {
namespace {

// The repository key; Seal-By headers in replies are checked against its verification key.
const TestSigner kRepoKey = signer(1);
// Reported back verbatim in HELLO's PHC header.
const std::string kPhc = "$argon2id$v=19$m=12288,t=3,p=1$";

enum class Transport { Tcp, Unix };

struct Fixture {
  // with_key false leaves the repository without a key, which is the case
  // WithoutARepositoryKeyOnlyGetIsAnswered covers.
  explicit Fixture(bool with_key = true, std::vector<std::string> disabled = {}) {
    repo = std::make_shared<SessionFakeRepository>();
    if (with_key) repo->add_repo_key(kRepoKey, "1700000000:000000000");
    repo->set_phc(kPhc);
    auto config = make_config();
    // Disabled words are stored with kMark in front, the same form in which commands appear on the
    // wire.
    for (std::string& word : disabled) config->disabled.insert(kMark + word);
    server = std::make_unique<SessionServer>(repo, config);
  }
  TestClient connect(Transport transport = Transport::Tcp) const {
    return transport == Transport::Tcp ? TestClient::tcp(server->tcp_port())
                                       : TestClient::unix_socket(server->unix_path());
  }
  std::shared_ptr<SessionFakeRepository> repo;
  std::unique_ptr<SessionServer> server;
};

// The reply's error line, or its whole bytes when it is no Null.
std::string line_of(const Result<std::string>& reply) {
  // A transport failure is wrapped in angle brackets so it can never equal an expected reply line.
  if (!reply) return "<" + reply.error().message() + ">";
  // Replies without the Null mark line, such as a raw GET packet, are returned whole for
  // comparison.
  if (!reply->starts_with(kMark + ": 0.H3\n")) return *reply;
  return reply_data(*reply);
}

// Says HELLO and returns the session id.
std::string hello(TestClient& client) {
  const auto reply = client.roundtrip(hello_request());
  // An empty id on failure makes the later expectations fail instead of throwing here.
  return reply ? reply_header(*reply, "Session-ID") : "";
}

// An address built from seed_bytes(9), which no test stores, so a GET of it answers NOT_FOUND.
const std::string kMissing = "////" + vsb3::t_b64a_h3_encode('B', seed_bytes(9));

TEST(SessionFraming, AnswersFramingFaultsWithFatalAndCloses) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the whole reply's error line; empty: no reply
  };
  const std::string head = kMark + ": 0.H3\n";
  // "X: " plus 2046 letters makes a 2049-byte header line before its newline, one past the 2048
  // accepted in FramesAtTheLimitsAndKeepsServing. An empty want means the server closes without
  // replying.
  const Case cases[] = {
      {"http request", "GET / HTTP/1.1\r\n",
       "FATAL INVALID expected packet mark, got: \"GET / HTTP/1.1\\r\\n\""},
      {"header line of 2049", head + "X: " + std::string(2046, 'a') + "\n",
       "FATAL INVALID header line too long"},
      {"mark line of 101", kMark + ": " + std::string(95, 'a') + "\n",
       "FATAL INVALID mark line too long"},
      {"data length above 34 MiB", head + "Data-Length: 35651585\n\n",
       "FATAL INVALID TOO_LARGE: data length 35651585 exceeds limit 35651584"},
      {"leading blank", head + "Data-Length:  5\n\n", "FATAL INVALID invalid Data-Length:  5"},
      {"carriage return", head + "Data-Length: 5\r\n\n", "FATAL INVALID invalid Data-Length: 5\r"},
      {"negative", head + "Data-Length: -1\n\n", "FATAL INVALID invalid Data-Length: -1"},
      {"end inside the mark line", kMark, "FATAL INVALID unexpected EOF in mark line"},
      {"end before any byte", "", ""},
  };
  // Each case gets a new connection because a FATAL reply ends it.
  for (const Transport transport : {Transport::Tcp, Transport::Unix}) {
    Fixture f;
    for (const Case& c : cases) {
      TestClient client = f.connect(transport);
      client.send(c.bytes);
      // Ending the write side lets the truncated inputs reach the end of stream the server
      // reports.
      client.shutdown_write();
      if (!c.want.empty()) {
        EXPECT_EQ(line_of(client.read_reply()), c.want) << c.name;
      }
      // Every case, with or without a reply, must end with the server closing the connection.
      EXPECT_TRUE(client.at_eof()) << c.name;
    }
  }
}

TEST(SessionFraming, TheHttpRefusalIsExactly89Bytes) {
  Fixture f;
  TestClient client = f.connect();
  client.send("GET / HTTP/1.1\r\n");
  // Data-Length 61 counts the error text with the request's CR and LF written as two-character
  // escapes.
  EXPECT_EQ(client.read_reply().value(),
            kMark + ": 0.H3\nData-Length: 61\n\nFATAL INVALID expected packet mark, got: "
                    "\"GET / HTTP/1.1\\r\\n\"");
  EXPECT_TRUE(client.at_eof());
}

TEST(SessionFraming, FramesAtTheLimitsAndKeepsServing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string head = kMark + ": 0.H3\n";
  // 2048-byte header line, a "+5" length and a body of exactly 34 MiB (35,651,584 bytes) are all
  // framed; only the session rules reject them afterwards.
  const Case cases[] = {
      {"header line of 2048", head + "X: " + std::string(2045, 'a') + "\nData-Length: 0\n\n"},
      {"plus sign", head + "App: x\nData-Length: +5\n\nhello"},
      {"data length of 34 MiB", head + "Data-Length: 35651584\n\n" + std::string(35651584, 'x')},
  };
  Fixture f;
  TestClient client = f.connect();
  for (const Case& c : cases) {
    // Framed whole and answered by the session rules, which go on.
    EXPECT_TRUE(line_of(client.roundtrip(c.bytes)).starts_with("ERROR ")) << c.name;
  }
  // The connection still answers after the three oversized or odd frames.
  EXPECT_EQ(line_of(client.roundtrip(anyone_request("GET", kMissing))),
            "ERROR NOT_FOUND Packet not found");
}

TEST(SessionRules, RefusesWhatTheSessionStateDoesNotAllowAndGoesOn) {
  struct Case {
    const char* name;
    bool greeted;
    std::function<std::string(const std::string& sid)> request;
    std::string want;  // "<sid>" stands for the session id
  };
  std::string bad_signature = anyone_request("GET", "//g/a/l");
  // Changing the last byte breaks the signature while leaving the framing intact.
  bad_signature.back() = 'x';
  const Case cases[] = {
      {"stateless STORE", false, [](auto&) { return anyone_request("STORE", ""); },
       "ERROR FORBIDDEN stateless requests only allow GET, LIST, HEADERS"},
      {"session request before HELLO", false,
       [](auto&) { return anyone_request("GET", kMissing, "abc"); },
       "ERROR HELLO_REQUIRED send " + kMark + "HELLO first"},
      {"Null GET before HELLO", false, [](auto&) { return null_request("GET"); },
       "ERROR HELLO_REQUIRED send " + kMark + "HELLO first"},
      {"Null GET in a session", true, [](auto&) { return null_request("GET"); },
       "ERROR FORBIDDEN only " + kMark + "HELLO is allowed for Null packets"},
      {"disabled word", true, [](auto& sid) { return anyone_request("STORE", "", sid); },
       "ERROR INVALID command disabled: " + kMark + "STORE"},
      {"unknown word", true, [](auto& sid) { return anyone_request("NOPE", "", sid); },
       "ERROR INVALID unknown command"},
      {"bad signature", true, [&](auto&) { return bad_signature; },
       "ERROR INVALID invalid packet"},
      {"ring1 location of one segment", true,
       [](auto&) { return seal_request({"GET", "", "localhost"}); },
       "ERROR INVALID Ring1 Location must have 3 segments: "
       "<repo-name>/<ring1-name>/<session-id>, got 1"},
      {"ring2 location of three segments", true,
       [](auto&) { return seal_request({"GET", "", "a/b/c", "team"}); },
       "ERROR INVALID Ring2 Location must have 2 segments: <repo-name>/<session-id>, got 3"},
      {"stateless inside a session", true,
       [](auto&) { return anyone_request("GET", kMissing); },
       "ERROR UNAUTHORIZED INVALID session: Location session-id 'stateless' doesn't match "
       "greeting '<sid>'"},
  };
  // STORE is disabled so the "disabled word" case has something to refuse.
  Fixture f(true, {"STORE"});
  for (const Transport transport : {Transport::Tcp, Transport::Unix}) {
    for (const Case& c : cases) {
      TestClient client = f.connect(transport);
      // Cases without a greeting use "stateless" as the session id in their requests.
      const std::string sid = c.greeted ? hello(client) : "stateless";
      std::string want = c.want;
      // Five is the length of "<sid>".
      if (const auto at = want.find("<sid>"); at != std::string::npos) want.replace(at, 5, sid);
      EXPECT_EQ(line_of(client.roundtrip(c.request(sid))), want) << c.name;
      // A follow-up GET on the same connection proves that an ERROR reply leaves the session open.
      EXPECT_EQ(line_of(client.roundtrip(anyone_request("GET", kMissing, sid))),
                "ERROR NOT_FOUND Packet not found")
          << c.name << ": the session still answers";
    }
  }
}

// The header names of a reply, in order, and its Command values.
std::vector<std::string> header_names(const std::string& reply) {
  std::vector<std::string> names;
  packet::Headers headers(reply);
  // Skipped so the mark line's name is not listed. commands_of needs no skip, since only headers
  // named Command are kept.
  headers.next();  // the mark line
  while (auto h = headers.next()) names.emplace_back(h->name);
  return names;
}
std::vector<std::string> commands_of(const std::string& reply) {
  std::vector<std::string> values;
  packet::Headers headers(reply);
  while (auto h = headers.next()) {
    if (h->name == "Command") values.emplace_back(h->value);
  }
  return values;
}

TEST(SessionHello, AnnouncesTheGreetingAndKeepsItForTheSession) {
  Fixture f;
  TestClient client = f.connect();
  const std::string first = client.roundtrip(hello_request()).value();
  // Five fixed headers, 14 Command lines, then two Limits, Status, Uptime, Vuskd-Backend and
  // Data-Length.
  std::vector<std::string> want = {"Session-ID", "Repo-Name", "Seal-By", "PHC", "Format"};
  for (int i = 0; i < 14; ++i) want.push_back("Command");
  for (const char* name : {"Limit", "Limit", "Status", "Uptime", "Vuskd-Backend", "Data-Length"}) {
    want.push_back(name);
  }
  EXPECT_EQ(header_names(first), want);
  EXPECT_EQ(reply_header(first, "PHC"), kPhc);
  EXPECT_EQ(reply_header(first, "Seal-By"), kRepoKey.verification_key);
  EXPECT_EQ(reply_header(first, "Data-Length"), "0");
  EXPECT_EQ(reply_data(first), "");
  const std::vector<std::string> words = {
      "HELLO", "GET",   "HEADERS", "LIST",  "TIPS",   "STORE",      "ADD",
      "MEMBERS", "EXCHANGE", "WATCH", "AUDIT", "DETACH", "STREAM_PUB", "STREAM_SUB"};
  std::vector<std::string> commands;
  // Each command is advertised as kMark, the word and " 1".
  for (const std::string& w : words) commands.push_back(kMark + w + " 1");
  EXPECT_EQ(commands_of(first), commands);
  const std::string sid = reply_header(first, "Session-ID");
  // The session id parses as a TAI stamp.
  EXPECT_TRUE(packet::parse_tai(sid)) << sid;

  const std::string second = client.roundtrip(hello_request()).value();
  // A second HELLO on the same connection keeps the id, while a new connection gets a different
  // one.
  EXPECT_EQ(reply_header(second, "Session-ID"), sid);
  TestClient other = f.connect(Transport::Unix);
  EXPECT_NE(hello(other), sid);
}

TEST(SessionHello, LeavesDisabledWordsOut) {
  Fixture f(true, {"STORE", "DETACH"});
  TestClient client = f.connect();
  const auto commands = commands_of(client.roundtrip(hello_request()).value());
  // 14 advertised words minus the two disabled ones.
  ASSERT_EQ(commands.size(), 12u);
  for (const std::string& c : commands) {
    EXPECT_EQ(c.find("STORE"), std::string::npos);
    EXPECT_EQ(c.find("DETACH"), std::string::npos);
  }
}

TEST(SessionReplies, SealsEveryReplyButGet) {
  Fixture f;
  const std::string blob = packet::create_blob("hello").value();
  // put returns the address that follows "////" in a URC.
  const std::string blob_urc = "////" + f.repo->put(blob);
  f.repo->set_list("//g/a/", {"one", "two/"});
  f.repo->set_tips("//g/a/l/", {"//g/a/l/|/plex/x", "//g/a/l/|/plex/y"});

  struct Case {
    const char* name;
    bool greeted;
    std::string app;
    std::string data;
    std::string want_data;  // of the Seal, or the whole reply for GET
  };
  const Case cases[] = {
      {"list", true, "LIST", "//g/a", "one\ntwo/"},
      {"list stateless", false, "LIST", "//g/a/", "one\ntwo/"},
      {"tips", true, "TIPS", "//g/a/l", "//g/a/l/|/plex/x\n//g/a/l/|/plex/y"},
      {"headers of a blob", true, "HEADERS", blob_urc,
       kMark + ": " + blob_urc.substr(4) + "\nData-Length: 5\n"},
      {"get", true, "GET", blob_urc, blob},
      {"get stateless", false, "GET", blob_urc, blob},
  };
  for (const Case& c : cases) {
    TestClient client = f.connect();
    const std::string sid = c.greeted ? hello(client) : "stateless";
    const auto reply = client.roundtrip(anyone_request(c.app, c.data, sid));
    ASSERT_TRUE(reply) << c.name;
    // GET replies carry the stored packet itself, with no Seal around it.
    if (c.app == "GET") {
      EXPECT_EQ(*reply, c.want_data) << c.name;
      continue;
    }
    ASSERT_TRUE(packet::read_packet_view(*reply)) << c.name;
    EXPECT_TRUE(reply->starts_with(kMark + ": S.")) << c.name;
    EXPECT_EQ(reply_header(*reply, "Group"), "repo") << c.name;
    EXPECT_EQ(reply_header(*reply, "App"), kMark + c.app) << c.name;
    EXPECT_EQ(reply_header(*reply, "Location"), "localhost/" + sid) << c.name;
    EXPECT_EQ(reply_header(*reply, "Seal-By"), kRepoKey.verification_key) << c.name;
    EXPECT_EQ(reply_data(*reply), c.want_data) << c.name;
  }
  // Both LIST forms reach the repository as one listing address.
  std::vector<std::string> asked;
  for (const std::string& urc : f.repo->listed()) {
    if (urc.starts_with("//g/")) asked.push_back(urc);
  }
  // The two LIST cases and the TIPS case's "//g/a/l/" are recorded by listed(), each ending in a
  // slash.
  EXPECT_EQ(asked, (std::vector<std::string>{"//g/a/", "//g/a/", "//g/a/l/"}));
}

TEST(SessionReplies, AnswersHandlerFailuresWithErrorLines) {
  struct Case {
    const char* name;
    std::string app;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"nothing stored", "GET", kMissing, "ERROR NOT_FOUND Packet not found"},
      {"braces", "GET", "//g/a/{x}", "ERROR INVALID URC URC cannot contain curly braces"},
      {"not utf-8", "HEADERS", "//g/\xff", "ERROR INVALID URC Expected utf-8 argument"},
      {"tips of plex versions", "TIPS", "//g/a/l/|/plex",
       "ERROR INVALID coordinate_version: TIPS does not accept |/plex/"},
      {"list refused", "LIST", "//secret/a", "ERROR FORBIDDEN FORBIDDEN: no list permission"},
  };
  Fixture f;
  TestClient client = f.connect();
  const std::string sid = hello(client);
  for (const Case& c : cases) {
    EXPECT_EQ(line_of(client.roundtrip(anyone_request(c.app, c.data, sid))), c.want) << c.name;
  }
}

TEST(SessionReplies, WithoutARepositoryKeyOnlyGetIsAnswered) {
  Fixture f(false);
  const std::string blob = packet::create_blob("hello").value();
  const std::string urc = "////" + f.repo->put(blob);
  f.repo->set_list("//g/", {});
  TestClient client = f.connect();
  const std::string first = client.roundtrip(hello_request()).value();
  // Without a key, HELLO still answers, and its Seal-By is "0".
  EXPECT_EQ(reply_header(first, "Seal-By"), "0");
  const std::string sid = reply_header(first, "Session-ID");
  EXPECT_EQ(client.roundtrip(anyone_request("GET", urc, sid)).value(), blob);
  // LIST needs a sealed reply, so without a key it fails fatally and the connection closes.
  EXPECT_EQ(line_of(client.roundtrip(anyone_request("LIST", "//g", sid))),
            "FATAL INTERNAL NOT_FOUND ring0 keys");
  EXPECT_TRUE(client.at_eof());
}

// Replies are sent from the thread that did the work while the peer keeps
// up, and by the session once the peer falls behind: many requests sent at
// once and read only later get every reply whole and in order, whether a
// reply went out at once, in part or not at all.
TEST(SessionReplies, RepliesStayWholeAndInOrderWhenThePeerReadsLate) {
  Fixture f;
  // A reply of about 60 KB, so a few unread replies are enough to fill the socket buffers.
  const std::string big = packet::create_blob(std::string(60000, 'b')).value();
  const std::string small = packet::create_blob("s").value();
  const std::string big_urc = "////" + f.repo->put(big);
  const std::string small_urc = "////" + f.repo->put(small);
  f.repo->set_list("//g/a/", {"one"});
  for (const Transport transport : {Transport::Tcp, Transport::Unix}) {
    TestClient client = f.connect(transport);
    const std::string sid = hello(client);
    constexpr int kRequests = 300;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
      // The requests repeat as a big GET, a small GET and a LIST, so each reply's kind follows
      // from i % 3.
      requests += i % 3 == 2 ? anyone_request("LIST", "//g/a", sid)
                             : anyone_request("GET", i % 3 == 0 ? big_urc : small_urc, sid);
    }
    // Sent from a thread of its own: the session stops reading requests
    // while its replies wait.
    std::thread sender([&] { client.send(requests); });
    // The pause lets replies pile up unread before the client starts reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kRequests; ++i) {
      const auto reply = client.read_reply();
      ASSERT_TRUE(reply) << i;
      if (i % 3 == 2) {
        EXPECT_EQ(reply_data(*reply), "one") << i;
      } else {
        EXPECT_EQ(*reply, i % 3 == 0 ? big : small) << i;
      }
    }
    sender.join();
    // After the backlog is drained, the session still answers a fresh request.
    EXPECT_EQ(client.roundtrip(anyone_request("GET", small_urc, sid)).value(), small);
  }
}

}  // namespace
}  // namespace vusk::vuskd::testing
