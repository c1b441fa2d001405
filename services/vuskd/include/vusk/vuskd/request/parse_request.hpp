#pragma once
// parse_request: one framed request's bytes taken apart into the command
// word, the argument and, for a Seal, who its Location says it comes from.
// Only Null and Seal packets are requests. The Seal's signature is proven
// by the packet reader; whether its key may act for the ring1 or group it
// names is for authentication, not for this parser.
//
// Failures, in check order (outermost messages):
//   "invalid packet" (the reader's message is kept as the cause)
//   "INVALID: only Null (HELLO) and Seal requests are accepted"
//   "missing Seal-By header", "missing App header"
//   "TOO_LARGE: request Data-Length <n> exceeds limit <cap> for App <word>"
//   "missing Group header", "missing Location header"
//   "Ring1 Location must have 3 segments: <repo-name>/<ring1-name>/<session-id>, got <n>"
//   "Ring2 Location must have 2 segments: <repo-name>/<session-id>, got <n>"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/packet/limits.hpp"

namespace vusk::vuskd::request {

// Data caps by command word.
inline constexpr std::size_t kMaxStoreRequestData = packet::kMaxNullData;  // "🖧STORE"
inline constexpr std::size_t kMaxRequestData = packet::kMaxData;            // every other

enum class RequestType {
  Null,       // a Null packet: only HELLO is served this way
  Anyone,     // Group "repo", ring1 name exactly "anyone"
  Ring1Seal,  // Group "repo", any other ring1 name
  GroupSeal,  // any other Group: a member or guest of that group
};

// "Null", "Anyone", "Ring1Seal", "GroupSeal".
std::string_view request_type_name(RequestType type);

// What a Seal request's Location and headers say about its sender.
struct RequestIdentity {
  std::optional<std::string> ring1_name;  // Group "repo": the middle segment
  std::optional<std::string> group;       // any other Group
  std::optional<std::string> seal_by;
  std::optional<std::string> repo_name;   // the first segment
  std::optional<std::string> session_id;  // the last segment
  std::optional<std::string> tai;

  bool operator==(const RequestIdentity&) const = default;
};

// The session id of requests that belong to no session.
inline constexpr std::string_view kStatelessSessionId = "stateless";

class ParsedRequest {
 public:
  ParsedRequest(std::string command, std::string packet, std::size_t data_offset,
                std::optional<RequestIdentity> identity, RequestType type)
      : command(std::move(command)),
        packet(std::move(packet)),
        identity(std::move(identity)),
        request_type(type),
        data_offset_(data_offset) {}

  // The App value with its mark, e.g. "🖧GET"; empty for a Null without App.
  std::string command;
  // The whole request packet, as framed.
  std::string packet;
  // Absent for a Null request.
  std::optional<RequestIdentity> identity;
  RequestType request_type;

  // The packet's data: the command argument.
  std::string_view data() const { return std::string_view(packet).substr(data_offset_); }

  // An Anyone request whose session id is "stateless".
  bool is_stateless() const;

 private:
  std::size_t data_offset_;
};

// Takes the bytes over; they become `packet`.
Result<ParsedRequest> parse_request(std::string bytes);

}  // namespace vusk::vuskd::request
