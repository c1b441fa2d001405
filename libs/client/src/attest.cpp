/*
 * Builds, parses, fetches and evaluates attestation state records, which are Seal packets with App
 * "attest" and Group "u" whose Location path names either a subject key or a name. The build
 * functions validate their inputs and render header text with the conditions appended. The parse
 * functions check the shared headers through common_checks, split Location at "/", check the path
 * parts and copy the headers into a record. The fetch functions build a URC, fetch the packet from
 * the TrustSources, parse it and require its sealer to equal the requested issuer. The eval
 * functions then judge that record's State, Expires and conditions through
 * eval_attest_record_state.
 */
#include "vusk/client/attest.hpp"

#include <fmt/format.h>

#include "vusk/client/names.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::client {
namespace {

constexpr std::string_view kKind = "attestation state packet";
constexpr std::string_view kKeyKind = "attestation state key packet";
constexpr std::string_view kNameKind = "attestation state name packet";

using internal::all_header_values;
using internal::check_verification_key;

Unexpected<VuskError> missing(std::string_view kind, std::string_view name) {
  return packet_fail(fmt::format("{} missing {} header", kind, name));
}

Unexpected<VuskError> not_one(std::string_view kind, std::string_view name) {
  return packet_fail(fmt::format("{} must contain exactly one {} header", kind, name));
}

// Takes the first value of the header, so any later values with the same name are ignored.
ClientResult<std::string> first_header(const packet::Packet& packet, std::string_view kind,
                                       std::string_view name) {
  auto value = packet.header(name);
  if (!value) return missing(kind, name);
  return std::string(*value);
}

// Zero values and several values both fail; e.g. two State headers make the record invalid.
ClientResult<std::string> exactly_one(const packet::Packet& packet, std::string_view kind,
                                      std::string_view name) {
  auto values = all_header_values(packet, name);
  if (values.size() != 1) return not_one(kind, name);
  return std::move(values.front());
}

std::optional<std::string> optional_header(const packet::Packet& packet, std::string_view name) {
  auto value = packet.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Every slash makes a split, so empty parts stay: "a//b" gives "a", "", "b", a trailing slash
// gives a final empty part, and empty text gives one empty part.
std::vector<std::string> split_slashes(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const auto slash = text.find('/');
    parts.emplace_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// Seal, App attest, Group u, and the Location split at every "/".
ClientResult<std::vector<std::string>> common_checks(const packet::Packet& packet,
                                                     std::string& location) {
  if (packet.packet_type() != packet::PacketType::Seal) {
    return packet_fail("attestation state packet must be a Seal");
  }
  VUSK_ASSIGN_OR_RETURN(const std::string app, first_header(packet, kKind, "App"));
  if (app != "attest") {
    return packet_fail(fmt::format("attestation state packet App must be 'attest', got '{}'", app));
  }
  VUSK_ASSIGN_OR_RETURN(const std::string group, first_header(packet, kKind, "Group"));
  if (group != "u") {
    return packet_fail(fmt::format("attestation state packet Group must be 'u', got '{}'", group));
  }
  // Location is also written to the caller's string so that its error messages can quote it whole.
  VUSK_ASSIGN_OR_RETURN(location, first_header(packet, kKind, "Location"));
  return split_slashes(location);
}

// Bytes that are not a readable packet fail with the reader's message before parse runs.
template <class Record, class Parse>
ClientResult<Record> parse_bytes(std::string_view bytes, Parse parse) {
  auto packet = packet::read_packet_view(bytes);
  if (!packet) return packet_fail(packet.error().message());
  return parse(*packet);
}

// An exact string comparison; no normalising is done.
ClientResult<void> check_issuer(const std::string& seal_by, std::string_view issuer) {
  if (seal_by == issuer) return {};
  return packet_fail(fmt::format(
      "attestation state record sealed by {}, not by the requested issuer {}", seal_by, issuer));
}

}  // namespace

// Renders Location as state/key/target/scope/relation, the five-part path that
// parse_attest_state_key expects.
ClientResult<std::string> build_attest_state_key_put(const AttestStateKeyPutArgs& args) {
  VUSK_TRY(check_verification_key(args.target));
  VUSK_TRY(validate_scope_or_relation("scope id", args.scope_id));
  VUSK_TRY(validate_scope_or_relation("relation", args.relation));
  return fmt::format(
             "Group: u\nApp: attest\nLocation: state/key/{}/{}/{}\nSeal-By: {}\nState: {}\n",
             args.target, args.scope_id, args.relation, args.seal_by, args.state) +
         render_conditions(args.conditions);
}

// The name's labels become "/"-separated path parts after the authority group, and Target-Name
// carries the full name, which the parser checks against that path.
ClientResult<std::string> build_attest_state_name_put(const AttestStateKeyPutArgs& args) {
  VUSK_ASSIGN_OR_RETURN(const ParsedName name, parse_name(args.target));
  VUSK_TRY(validate_scope_or_relation("scope id", args.scope_id));
  VUSK_TRY(validate_scope_or_relation("relation", args.relation));
  return fmt::format(
             "Group: u\nApp: attest\nLocation: state/name/{}/{}/{}/{}\nSeal-By: {}\nState: "
             "{}\nTarget-Name: {}\n",
             args.scope_id, args.relation, name.authority_group, join_labels(name.labels, "/"),
             args.seal_by, args.state, name.full_name) +
         render_conditions(args.conditions);
}

ClientResult<AttestStateKeyRecord> parse_attest_state_key(const packet::Packet& packet) {
  std::string location;
  VUSK_ASSIGN_OR_RETURN(const auto parts, common_checks(packet, location));
  // e.g. "state/key/K/s/r" splits into five parts: K is checked as a verification key, s as the
  // scope id and r as the relation.
  if (parts.size() != 5 || parts[0] != "state" || parts[1] != "key") {
    return packet_fail(fmt::format("invalid attestation state key Location '{}'", location));
  }
  VUSK_TRY(check_verification_key(parts[2]));
  VUSK_TRY(validate_scope_or_relation("scope id", parts[3]));
  VUSK_TRY(validate_scope_or_relation("relation", parts[4]));
  AttestStateKeyRecord record;
  record.subject_key = parts[2];
  record.scope_id = parts[3];
  record.relation = parts[4];
  VUSK_ASSIGN_OR_RETURN(record.state, exactly_one(packet, kKeyKind, "State"));
  // TAI and Seal-By take their first value, unlike State, which must occur exactly once.
  VUSK_ASSIGN_OR_RETURN(record.tai, first_header(packet, kKeyKind, "TAI"));
  VUSK_ASSIGN_OR_RETURN(record.seal_by, first_header(packet, kKeyKind, "Seal-By"));
  VUSK_ASSIGN_OR_RETURN(record.conditions, collect_conditions(packet));
  record.scope = optional_header(packet, "Scope");
  record.expires = optional_header(packet, "Expires");
  record.meaning = optional_header(packet, "Meaning");
  // The record keeps the packet's hash.
  record.hash = std::string(packet.pkt_hash());
  return record;
}

ClientResult<AttestStateKeyRecord> parse_attest_state_key(std::string_view packet_bytes) {
  return parse_bytes<AttestStateKeyRecord>(
      packet_bytes, [](const packet::Packet& p) { return parse_attest_state_key(p); });
}

ClientResult<AttestStateNameRecord> parse_attest_state_name(const packet::Packet& packet) {
  std::string location;
  VUSK_ASSIGN_OR_RETURN(auto parts, common_checks(packet, location));
  // Six parts at least, because the name needs one label or more after the authority group.
  if (parts.size() < 6 || parts[0] != "state" || parts[1] != "name") {
    return packet_fail(fmt::format("invalid attestation state name Location '{}'", location));
  }
  AttestStateNameRecord record;
  record.scope_id = parts[2];
  record.relation = parts[3];
  record.authority_group = parts[4];
  // e.g. "state/name/s/r/g/a/b" gives scope s, relation r, group g and labels a and b.
  record.labels.assign(parts.begin() + 5, parts.end());
  VUSK_ASSIGN_OR_RETURN(record.target_name, exactly_one(packet, kNameKind, "Target-Name"));
  // With labels a and b and group g, the path gives "a.b@g", which Target-Name must equal exactly.
  const std::string joined =
      fmt::format("{}@{}", join_labels(record.labels, "."), record.authority_group);
  if (joined != record.target_name) {
    return packet_fail(
        fmt::format("Target-Name '{}' does not match path '{}'", record.target_name, joined));
  }
  // The name is checked as a valid name only after it is known to match the path.
  VUSK_TRY(parse_name(record.target_name));
  VUSK_ASSIGN_OR_RETURN(record.state, exactly_one(packet, kNameKind, "State"));
  VUSK_ASSIGN_OR_RETURN(record.tai, first_header(packet, kNameKind, "TAI"));
  VUSK_ASSIGN_OR_RETURN(record.seal_by, first_header(packet, kNameKind, "Seal-By"));
  VUSK_ASSIGN_OR_RETURN(record.conditions, collect_conditions(packet));
  record.scope = optional_header(packet, "Scope");
  record.expires = optional_header(packet, "Expires");
  record.hash = std::string(packet.pkt_hash());
  return record;
}

ClientResult<AttestStateNameRecord> parse_attest_state_name(std::string_view packet_bytes) {
  return parse_bytes<AttestStateNameRecord>(
      packet_bytes, [](const packet::Packet& p) { return parse_attest_state_name(p); });
}

ClientResult<AttestStateKeyRecord> fetch_attest_state_key(std::string_view subject_key,
                                                          std::string_view scope_id,
                                                          std::string_view relation,
                                                          std::string_view issuer,
                                                          const TrustSources& sources) {
  VUSK_TRY(check_verification_key(subject_key));
  VUSK_TRY(validate_scope_or_relation("scope id", scope_id));
  VUSK_TRY(validate_scope_or_relation("relation", relation));
  // The URC names the record by subject, scope and relation, then asks for the version sealed by
  // the issuer.
  const std::string urc = fmt::format("//u/attest/state/key/{}/{}/{}/|/seal/{}", subject_key,
                                      scope_id, relation, issuer);
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, sources.fetch(urc));
  VUSK_ASSIGN_OR_RETURN(AttestStateKeyRecord record, parse_attest_state_key(packet));
  // The sealer is checked again after fetching, so a record sealed by anyone else is refused
  // whatever the source returned.
  VUSK_TRY(check_issuer(record.seal_by, issuer));
  return record;
}

ClientResult<AttestStateNameRecord> fetch_attest_state_name(std::string_view name,
                                                            std::string_view scope_id,
                                                            std::string_view relation,
                                                            std::string_view issuer,
                                                            const TrustSources& sources) {
  VUSK_ASSIGN_OR_RETURN(const std::string urc,
                        name_to_attest_state_name_urc(name, scope_id, relation, issuer));
  VUSK_ASSIGN_OR_RETURN(const packet::Packet packet, sources.fetch(urc));
  VUSK_ASSIGN_OR_RETURN(AttestStateNameRecord record, parse_attest_state_name(packet));
  VUSK_TRY(check_issuer(record.seal_by, issuer));
  return record;
}

ClientResult<EvalOutcome> eval_attest_state_key(std::string_view subject_key,
                                                std::string_view scope_id,
                                                std::string_view relation,
                                                std::string_view issuer, EvalContext context,
                                                const TrustSources& sources) {
  VUSK_ASSIGN_OR_RETURN(const AttestStateKeyRecord record,
                        fetch_attest_state_key(subject_key, scope_id, relation, issuer, sources));
  return eval_attest_record_state(record.state, record.expires, record.conditions, context,
                                  sources);
}

ClientResult<EvalOutcome> eval_attest_state_name(std::string_view name, std::string_view scope_id,
                                                 std::string_view relation,
                                                 std::string_view issuer, EvalContext context,
                                                 const TrustSources& sources) {
  VUSK_ASSIGN_OR_RETURN(const AttestStateNameRecord record,
                        fetch_attest_state_name(name, scope_id, relation, issuer, sources));
  return eval_attest_record_state(record.state, record.expires, record.conditions, context,
                                  sources);
}

ClientResult<EvalOutcome> eval_attest_record_state(std::string_view state,
                                                   const std::optional<std::string>& expires,
                                                   const std::vector<Condition>& conditions,
                                                   const EvalContext& context,
                                                   const TrustSources& sources) {
  // Only a State of exactly "yes" can be valid; any other text fails before Expires or the
  // conditions are looked at.
  if (state != "yes") {
    return EvalOutcome{false, fmt::format("attestation is not currently valid because its State "
                                          "is '{}' instead of 'yes'",
                                          state)};
  }
  // TAI texts have a fixed width, so byte order is time order.
  if (context.evaluation_time && expires && *context.evaluation_time > *expires) {
    return EvalOutcome{false, fmt::format("attestation is expired because Expires '{}' is earlier "
                                          "than evaluation time '{}'",
                                          *expires, *context.evaluation_time)};
  }
  // With a valid State and no expiry, the result is whatever the conditions give.
  return eval_conditions(conditions, context, sources);
}

}  // namespace vusk::client
