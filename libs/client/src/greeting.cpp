/*
 * Parses a server greeting packet into a Greeting. The markline must name a Null or Seal packet,
 * Repo-Name must be present and non-empty, and Seal-By must be present. Optional single fields
 * take the first matching header, and the repeated Command, Transport and Limit lines are gathered
 * in one pass. Lookups read only the header part. Repeated lines that are malformed are skipped
 * rather than reported.
 */
#include "vusk/client/greeting.hpp"

#include "vusk/client/target_spec.hpp"
#include "vusk/common/decimal.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/packet_type.hpp"

namespace vusk::client {
namespace {

// The header part of a packet: everything before its first blank line.
std::string_view header_part(std::string_view bytes) {
  // When no header/data split is found, the whole input is treated as headers.
  const auto split = packet::try_headers_data(bytes);
  return split ? split->headers : bytes;
}

// The value of the first header line named `name`, counting from byte 0.
std::optional<std::string_view> first_header(std::string_view bytes, std::string_view name) {
  packet::Headers headers(header_part(bytes));
  while (auto pair = headers.next()) {
    if (pair->name == name) return pair->value;
  }
  return std::nullopt;
}

std::optional<std::string> optional_text(std::string_view bytes, std::string_view name) {
  auto value = first_header(bytes, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

ClientResult<Greeting> Greeting::from_packet(std::string_view packet_bytes) {
  // A missing Session-ID becomes an empty session id rather than an error.
  auto session = first_header(packet_bytes, "Session-ID");
  return from_packet_with_session_id(packet_bytes, session ? std::string(*session) : std::string());
}

ClientResult<Greeting> Greeting::from_packet_with_session_id(std::string_view packet_bytes,
                                                            std::string session_id) {
  Greeting g;
  g.raw_bytes = std::string(packet_bytes);
  auto type = packet::markline_packet_type(packet_bytes);
  if (!type || (*type != packet::PacketType::Null && *type != packet::PacketType::Seal)) {
    return packet_fail("invalid greeting: expected Null or Seal packet");
  }
  auto repo_name = first_header(packet_bytes, "Repo-Name");
  if (!repo_name) return packet_fail("missing Repo-Name header");
  if (repo_name->empty()) return packet_fail("invalid greeting: empty Repo-Name");
  auto seal_by = first_header(packet_bytes, "Seal-By");
  if (!seal_by) return packet_fail("missing Seal-By header");
  g.repo_name = std::string(*repo_name);
  g.repo_verifying_key = std::string(*seal_by);
  g.session_id = std::move(session_id);
  g.phc = optional_text(packet_bytes, "PHC");
  g.status = optional_text(packet_bytes, "Status");
  g.uptime = optional_text(packet_bytes, "Uptime");
  g.vuskd_version = optional_text(packet_bytes, "Vuskd-Version");
  g.vuskd_backend = optional_text(packet_bytes, "Vuskd-Backend");
  if (auto format = first_header(packet_bytes, "Format")) g.format = std::string(*format);

  packet::Headers headers(header_part(packet_bytes));
  while (auto pair = headers.next()) {
    const std::string_view value = pair->value;
    // Expects "NAME VERSION", split at the first space, with the version as a decimal uint32. For
    // example, "FOO 2" is recorded as FOO version 2, while "FOO" or "FOO x" is skipped.
    if (pair->name == "Command") {
      const auto blank = value.find(' ');
      if (blank == std::string_view::npos) continue;
      auto version = parse_decimal<std::uint32_t>(value.substr(blank + 1));
      if (!version) continue;
      g.commands.push_back({std::string(value.substr(0, blank)), *version});
    } else if (pair->name == "Transport") {
      if (value.empty()) continue;
      // A transport is kept, as its original text, only when parse_via_inner accepts it with the
      // fallback host given here.
      if (parse_via_inner(value, std::string_view("0.0.0.0"))) g.transports.emplace_back(value);
    } else if (pair->name == "Limit") {
      const auto blank = value.find(' ');
      if (blank == std::string_view::npos) continue;
      auto number = parse_decimal<std::uint64_t>(value.substr(blank + 1));
      if (!number) continue;
      // When a Limit name appears more than once, the later value replaces the earlier one.
      g.limits[std::string(value.substr(0, blank))] = *number;
    }
  }
  return g;
}

}  // namespace vusk::client
