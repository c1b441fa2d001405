/*
 * Turns the bytes of one framed request into a ParsedRequest. A Null packet yields the value of
 * its first App header as the command and no identity. A Seal is checked for Seal-By, App, its
 * data size, Group and Location, in that order, and its Location is split into identity fields by
 * group. Any other packet type is refused as Invalid. The bytes are moved into the result along
 * with the offset of their data.
 */
#include "vusk/vuskd/request/parse_request.hpp"

#include "vusk/common/fail.hpp"

#include <vector>

#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::vuskd::request {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::request");
  return log;
}

constexpr std::string_view kStoreWord = wire::command::kStore;

// Splits on every '/' and keeps empty pieces. "r/x/s" gives three parts, "a//b" gives a, an empty
// part and b, and "" gives one empty part.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // When no slash is left, slash - start with npos still takes the rest, since substr clamps its
    // count.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

std::string_view request_type_name(RequestType type) {
  switch (type) {
    case RequestType::Null: return "Null";
    case RequestType::Anyone: return "Anyone";
    case RequestType::Ring1Seal: return "Ring1Seal";
    case RequestType::GroupSeal: return "GroupSeal";
  }
  return "?";
}

bool ParsedRequest::is_stateless() const {
  // Stateless means an Anyone request whose session id equals kStatelessSessionId.
  return request_type == RequestType::Anyone && identity && identity->session_id &&
         *identity->session_id == kStatelessSessionId;
}

Result<ParsedRequest> parse_request(std::string bytes) {
  // pkt is read from bytes, and every value kept is copied into a string before bytes is moved
  // into the result.
  auto read = packet::read_packet_view(bytes);
  if (!read) {
    return Unexpected(
        std::move(read).error().add_context("invalid packet").set_code(ErrorCode::Invalid));
  }
  const packet::Packet& pkt = *read;
  const packet::PacketType type = pkt.packet_type();
  // The offset where the data begins within bytes: the total packet size minus the data size.
  const std::size_t data_offset = pkt.size() - pkt.data().size();
  vusk::log::debug(*logger(), "parse_request: packet_type={}", packet::packet_type_name(type));

  if (type == packet::PacketType::Null) {
    // A Null's command word is its first App header.
    std::string command;
    packet::Headers headers(pkt.header_bytes());
    // A Null with no App header yields an empty command.
    headers.next();  // the mark line
    while (auto h = headers.next()) {
      if (h->name == "App") {
        command = std::string(h->value);
        break;
      }
    }
    vusk::log::debug(*logger(), "parse_null_request: command={}", command);
    return ParsedRequest(std::move(command), std::move(bytes), data_offset, std::nullopt,
                         RequestType::Null);
  }
  if (type != packet::PacketType::Seal) {
    return fail(ErrorCode::Invalid, "INVALID: only Null (HELLO) and Seal requests are accepted");
  }

  const packet::Unpacked u = pkt.unpack();
  if (!u.seal_by) return fail("missing Seal-By header");
  if (!u.app) return fail("missing App header");
  // The data cap depends on App: STORE requests get kMaxStoreRequestData and all others
  // kMaxRequestData. This check runs before Group and Location are looked at.
  const std::size_t cap = *u.app == kStoreWord ? kMaxStoreRequestData : kMaxRequestData;
  if (u.data.size() > cap) {
    return fail(ErrorCode::TooLarge, "TOO_LARGE: request Data-Length {} exceeds limit {} for App {}", u.data.size(),
                cap, *u.app);
  }
  if (!u.group) return fail("missing Group header");
  if (!u.location) return fail("missing Location header");

  RequestIdentity identity;
  identity.seal_by = owned(u.seal_by);
  identity.tai = owned(u.tai);
  const std::vector<std::string_view> segments = split_slash(*u.location);
  RequestType request_type;
  // Group repo means Ring1. Location r/anyone/s gives an Anyone request and r/x/s a Ring1Seal. Any
  // other group needs exactly two segments, r/s, and is a GroupSeal.
  if (*u.group == "repo") {
    if (segments.size() != 3) {
      return fail(
          "Ring1 Location must have 3 segments: <repo-name>/<ring1-name>/<session-id>, got {}",
          segments.size());
    }
    identity.repo_name = std::string(segments[0]);
    identity.ring1_name = std::string(segments[1]);
    identity.session_id = std::string(segments[2]);
    request_type = segments[1] == "anyone" ? RequestType::Anyone : RequestType::Ring1Seal;
    vusk::log::debug(*logger(), "parse_seal_request: {}, command={}, ring1={}",
                    request_type_name(request_type), *u.app, segments[1]);
  } else {
    if (segments.size() != 2) {
      return fail("Ring2 Location must have 2 segments: <repo-name>/<session-id>, got {}",
                  segments.size());
    }
    identity.group = std::string(*u.group);
    identity.repo_name = std::string(segments[0]);
    identity.session_id = std::string(segments[1]);
    request_type = RequestType::GroupSeal;
    vusk::log::debug(*logger(), "parse_seal_request: Ring2, command={}, group={}", *u.app, *u.group);
  }
  std::string command(*u.app);
  return ParsedRequest(std::move(command), std::move(bytes), data_offset, std::move(identity),
                       request_type);
}

}  // namespace vusk::vuskd::request
