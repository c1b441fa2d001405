/*
 * Adapts the client library to the filesystem model's home interface. ClientHome holds the target
 * and signer and opens a fresh client connection each time connect() is called.
 * ClientHomeConnection turns each HomeRequest command into the matching client call. It wraps the
 * answer as a Packet or Lines reply, together with a flag telling the model whether the connection
 * is lost and must be reopened.
 */
#include "vusk/nfs/home_connector.hpp"

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/lines.hpp"

namespace vusk::nfs {

namespace {

using fsmodel::HomeOutcome;
using fsmodel::HomeReply;
using fsmodel::HomeRequest;

HomeOutcome failed(const client::VuskError& e) {
  // A transport failure or the home's FATAL leaves the connection unusable.
  const bool lost = e.kind() == client::VuskError::Kind::Connection ||
                    e.kind() == client::VuskError::Kind::Fatal;
  return {Unexpected(e.to_error()), lost};
}

// Any successful text answer becomes a Lines reply with "Lines" as its debug text. A successful
// reply never marks the connection as lost.
HomeOutcome lines_reply(client::ClientResult<std::string> r) {
  if (!r) return failed(r.error());
  return {HomeReply{HomeReply::Kind::Lines, std::move(*r), "Lines"}, false};
}

class ClientHomeConnection final : public fsmodel::HomeConnection {
 public:
  explicit ClientHomeConnection(client::Client c) : client_(std::move(c)) {}

  HomeOutcome send(const HomeRequest& request) override {
    switch (request.command) {
      case HomeRequest::Command::Get: {
        // GET is the only command answered with a packet, not with lines.
        auto r = client::send_for_packet(client_, client::kGetWord, request.args);
        if (!r) return failed(r.error());
        return {HomeReply{HomeReply::Kind::Packet, std::move(*r), "Packet"}, false};
      }
      case HomeRequest::Command::List:
        return lines_reply(client::send_command(client_, client::kListWord, request.args));
      case HomeRequest::Command::Add:
        // The add arguments are built from the request's arguments and its data together.
        return lines_reply(client::send_command(
            client_, client::kAddWord, client::build_add_args(request.args, request.data)));
      case HomeRequest::Command::Store:
        // STORE sends the request data as its arguments.
        return lines_reply(client::send_command(client_, client::kStoreWord, request.data));
    }
    // Reached only for a command value outside the four handled above. This failure does not mark
    // the connection as lost.
    return {Unexpected(Error(ErrorCode::Invalid, "unknown home request")), false};
  }

 private:
  client::Client client_;
};

class ClientHome final : public fsmodel::HomeConnector {
 public:
  ClientHome(client::ViaSpec target, client::Signer signer)
      : target_(std::move(target)), signer_(std::move(signer)) {}

  Result<std::unique_ptr<fsmodel::HomeConnection>> connect() override {
    // Every call makes a new connection with the same target and signer. A connect failure becomes
    // a plain Error.
    auto c = client::connect(target_, signer_);
    if (!c) return Unexpected(c.error().to_error());
    return std::unique_ptr<fsmodel::HomeConnection>(
        std::make_unique<ClientHomeConnection>(std::move(*c)));
  }

 private:
  client::ViaSpec target_;
  client::Signer signer_;
};

}  // namespace

std::shared_ptr<fsmodel::HomeConnector> make_client_home(client::ViaSpec target,
                                                         client::Signer signer) {
  return std::make_shared<ClientHome>(std::move(target), std::move(signer));
}

}  // namespace vusk::nfs
