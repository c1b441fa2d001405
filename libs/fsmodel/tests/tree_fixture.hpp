/*
 * Gives each test a fresh private repository opened on an idle loop, with a Tree built over it
 * that can be wired to a scripted home. Home is the state the fakes share: HomeConnectorFake
 * counts every connect and refuses while down is set, and each HomeConn it hands out logs each
 * request into sent, then pops the next scripted answer queued for that command word. Calling
 * tree() again destroys the previous Tree, so a Tree& from an earlier call must not be used
 * afterwards. Reconnect reports from the Tree are collected as "WORD: message" strings.
 */
#pragma once
// The model's test bench: a fresh private repository per test and a
// scripted home that records every request and answers from a script.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vusk/common/fail.hpp"
#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel::testing {


using vuskd::acl::Identity;
using vuskd::acl::Internal;

inline const std::string kTai = "1700000037:000000001";

inline std::string signing_key() {
  // The same key text on every run, since it is derived from hashing a fixed phrase.
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("fsmodel test key")));
}

// Every request the scripted home received, and what it answers next.
struct Home {
  struct Sent {
    std::string command;
    std::string args;
    std::string data;
  };
  std::vector<Sent> sent;
  // Answers by command word; a missing answer is a Lines reply.
  std::map<std::string, std::deque<HomeOutcome>> answers;
  // Counted before the down check, so refused attempts count too.
  int connects = 0;
  bool down = false;

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.command);
    return out;
  }
};

class HomeConn : public HomeConnection {
 public:
  explicit HomeConn(Home& home) : home_(home) {}
  HomeOutcome send(const HomeRequest& request) override {
    const std::string word(request.command_word());
    home_.sent.push_back({word, request.args, std::string(request.data)});
    auto& queue = home_.answers[word];
    // The request is already logged, so unscripted commands still appear in commands(); the
    // default reply has an empty body and is never marked lost.
    if (queue.empty()) return {HomeReply{HomeReply::Kind::Lines, "", "Lines"}, false};
    HomeOutcome out = std::move(queue.front());
    queue.pop_front();
    // From here usable() reports false for this connection; the queues live in Home, so a fresh
    // connection picks up the remaining answers.
    if (out.connection_lost || out.timed_out) usable_ = false;
    return out;
  }
  bool usable() const override { return usable_; }

 private:
  Home& home_;
  bool usable_ = true;
};

class HomeConnectorFake : public HomeConnector {
 public:
  explicit HomeConnectorFake(Home& home) : home_(home) {}
  Result<std::unique_ptr<HomeConnection>> connect() override {
    ++home_.connects;
    if (home_.down) return fail("connection error: Connection refused (os error 111)");
    return std::unique_ptr<HomeConnection>(std::make_unique<HomeConn>(home_));
  }

 private:
  Home& home_;
};

inline HomeOutcome packet_reply(std::string bytes) {
  return {HomeReply{HomeReply::Kind::Packet, std::move(bytes), "Packet"}, false};
}
inline HomeOutcome error_reply(ErrorCode code, std::string message) {
  return {Unexpected(Error(code, std::move(message))), false};
}
// The true flag marks the connection lost, which makes HomeConn unusable after returning it.
inline HomeOutcome lost_reply() { return {Unexpected(Error("connection error: reset by peer")), true}; }

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_private_repository(loop_.io());
    ASSERT_TRUE(opened) << opened.error().full();
    repo_ = *opened;
  }

  Tree& tree(TreeSettings settings, bool with_home = false) {
    // Without a home the Tree gets a null connector; the callback turns each reconnect into "WORD:
    // message".
    tree_ = std::make_unique<Tree>(
        repo_, std::move(settings),
        with_home ? std::make_shared<HomeConnectorFake>(home_) : nullptr,
        [this](const HomeRequest& request, const Error& error) {
          reconnects_.push_back(std::string(request.command_word()) + ": " + error.message());
        });
    return *tree_;
  }

  static TreeSettings rw_settings(std::optional<std::string> seal = std::nullopt) {
    TreeSettings s;
    s.rw = true;
    s.seal_with = std::move(seal);
    return s;
  }

  std::string store_plex(std::string_view location, std::string_view data,
                         std::string_view tai = kTai,
                         std::initializer_list<packet::HeaderPair> headers = {}) {
    // Always group "g" and app "a"; the Plex bytes are returned so tests can compare them with
    // local().
    std::string plex = packet::create_plex("g", "a", location, tai, headers, data).value();
    EXPECT_TRUE(repo_->store(plex, Identity(Internal{})));
    return plex;
  }

  void store(const std::string& bytes) {
    auto stored = repo_->store(bytes, Identity(Internal{}));
    ASSERT_TRUE(stored) << stored.error().full();
  }

  // The local tip at `path`, or "".
  std::string local(std::string_view path) {
    // Any failure of get, not only a missing packet, yields "".
    auto bytes = repo_->get(packet::URC::parse(std::string(path)).value(), Identity(Internal{}));
    return bytes ? *bytes : std::string();
  }

  // The data of the local tip at `path`, or "<none>".
  std::string data_at(std::string_view path) {
    const std::string bytes = local(path);
    if (bytes.empty()) return "<none>";
    return std::string(packet::read_packet_view(bytes).value().data());
  }

  std::vector<std::string> local_list(std::string_view text) {
    return repo_->list(packet::URC::parse(std::string(text)).value(), Identity(Internal{}))
        .value();
  }

  // tree_ is declared last so it is destroyed first, while the home_ and repo_ it refers to still
  // exist.
  IdleLoop loop_;
  std::shared_ptr<vuskd::repository::Repository> repo_;
  Home home_;
  std::vector<std::string> reconnects_;
  std::unique_ptr<Tree> tree_;
};

}  // namespace vusk::fsmodel::testing
