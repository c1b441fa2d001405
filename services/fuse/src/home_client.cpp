#include "vusk/fuse/home_client.hpp"

#include <utility>

#include "vusk/client/client.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::fuse {
namespace {

constexpr std::string_view kCommandMark = "\xF0\x9F\x96\xA7";

Error home_error(const client::VuskError& e) {
  ErrorCode code = ErrorCode::Unspecified;
  if (e.code() == "NOT_FOUND") code = ErrorCode::NotFound;
  if (e.code() == "FORBIDDEN") code = ErrorCode::Forbidden;
  return Error(code, e.to_string());
}

bool loses_connection(const client::VuskError& e) {
  return e.is(client::VuskError::Kind::Connection) || e.is(client::VuskError::Kind::Fatal);
}

fsmodel::HomeOutcome failed(const client::VuskError& e) {
  return fsmodel::HomeOutcome{Unexpected(home_error(e)), loses_connection(e)};
}

class ClientConnection final : public fsmodel::HomeConnection {
 public:
  explicit ClientConnection(client::Client c) : client_(std::move(c)) {}

  fsmodel::HomeOutcome send(const fsmodel::HomeRequest& request) override {
    using Command = fsmodel::HomeRequest::Command;
    std::string word(kCommandMark);
    word += request.command_word();
    std::string payload;
    switch (request.command) {
      case Command::Get:
      case Command::List: payload = request.args; break;
      case Command::Add:
        payload.reserve(request.args.size() + 2 + request.data.size());
        payload = request.args;
        if (payload.empty() || payload.back() != '\n') payload += '\n';
        payload += '\n';
        payload += request.data;
        break;
      case Command::Store: payload = std::string(request.data); break;
    }
    auto sent = client_.send(word, payload);
    payload.clear();
    payload.shrink_to_fit();
    if (!sent) return failed(sent.error());
    auto bytes = client_.read_packet_bytes();
    if (!bytes) return failed(bytes.error());
    if (request.command == Command::Get) {
      // The stored packet itself, sealed by whoever stored it.
      auto packet = client::internal::accept_packet(std::move(*bytes), std::nullopt);
      if (!packet) return failed(packet.error());
      return fsmodel::HomeOutcome{
          fsmodel::HomeReply{fsmodel::HomeReply::Kind::Packet, std::move(*packet).into_bytes(), "Packet"},
          false};
    }
    std::optional<std::string_view> key;
    if (client_.greeting) key = client_.greeting->repo_verifying_key;
    auto packet = client::internal::accept_packet(std::move(*bytes), key);
    if (!packet) return failed(packet.error());
    auto text = client::internal::reply_data(*packet);
    if (!text) return failed(text.error());
    if (!is_valid_utf8(*text)) {
      return fsmodel::HomeOutcome{Unexpected(Error("invalid UTF-8 in response")), false};
    }
    return fsmodel::HomeOutcome{
        fsmodel::HomeReply{fsmodel::HomeReply::Kind::Lines, std::string(*text), "Lines"}, false};
  }

 private:
  client::Client client_;
};

class ClientConnector final : public fsmodel::HomeConnector {
 public:
  ClientConnector(client::ViaSpec target, client::Signer signer)
      : target_(std::move(target)), signer_(std::move(signer)) {}

  Result<std::unique_ptr<fsmodel::HomeConnection>> connect() override {
    auto c = client::connect(target_, signer_);
    if (!c) return Unexpected(home_error(c.error()));
    return std::unique_ptr<fsmodel::HomeConnection>(
        std::make_unique<ClientConnection>(std::move(*c)));
  }

 private:
  client::ViaSpec target_;
  client::Signer signer_;
};

}  // namespace

std::shared_ptr<fsmodel::HomeConnector> make_home_connector(client::ViaSpec target,
                                                            client::Signer signer) {
  return std::make_shared<ClientConnector>(std::move(target), std::move(signer));
}

fsmodel::GreetHome greet_home(client::ViaSpec target) {
  return [target = std::move(target)](
             const client::Signer& signer) -> Result<client::Signer, fsmodel::GreetFailure> {
    auto c = client::connect(target, signer);
    if (!c) return Unexpected(fsmodel::GreetFailure{true, c.error().to_error()});
    auto greeted = c->hello();
    if (!greeted) return Unexpected(fsmodel::GreetFailure{false, greeted.error().to_error()});
    return std::move(c->signer);
  };
}

}  // namespace vusk::fuse
