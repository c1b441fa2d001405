#pragma once
// Attestation state records: an issuer's sealed statement, for one scope id
// and one relation, whether its attestation about a subject holds. Group u,
// App attest, in one of two forms:
//
//   key   Location state/key/<subject key>/<scope id>/<relation>
//   name  Location state/name/<scope id>/<relation>/<group>/<label>/...,
//         with Target-Name: <labels joined by .>@<group>
//
// Both carry exactly one State, a TAI, a Seal-By, optional Scope and
// Expires (and Meaning in the key form), and condition headers.
//
// Parse failures (Packet errors), in order:
//   the packet reader's message; "attestation state packet must be a Seal"
//   "attestation state packet missing {App|Group|Location} header"
//   "attestation state packet App must be 'attest', got '{}'"
//   "attestation state packet Group must be 'u', got '{}'"
//   key:  "invalid attestation state key Location '{}'", the key check, the
//         scope id and relation checks
//   name: "invalid attestation state name Location '{}'", "attestation state
//         name packet must contain exactly one Target-Name header",
//         "Target-Name '{}' does not match path '{}'", the name grammar
//   "attestation state {key|name} packet must contain exactly one State
//   header", then missing TAI, missing Seal-By, the first bad condition.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/client/conditions.hpp"
#include "vusk/client/error.hpp"

namespace vusk::client {

struct AttestStateKeyRecord {
  std::string subject_key;
  std::string scope_id;
  std::string relation;
  std::string tai;
  std::string state;
  std::vector<Condition> conditions;
  std::string seal_by;
  std::string hash;
  std::optional<std::string> scope;
  std::optional<std::string> expires;
  std::optional<std::string> meaning;
};

struct AttestStateNameRecord {
  std::string target_name;
  std::string authority_group;
  std::vector<std::string> labels;
  std::string scope_id;
  std::string relation;
  std::string state;
  std::string tai;
  std::string seal_by;
  std::vector<Condition> conditions;
  std::string hash;
  std::optional<std::string> scope;
  std::optional<std::string> expires;
};

// The input of a publication in either form: the target is a
// verification key (key form) or a name (name form).
struct AttestStateKeyPutArgs {
  std::string target;
  std::string relation;
  std::string scope_id;
  std::string state;
  std::vector<Condition> conditions;
  std::string seal_by;
};

// ADD header texts: Group: u, App: attest, Location, Seal-By, State,
// (name form: Target-Name), then the condition lines; each line ends in LF.
// Checks the target, then the scope id and the relation.
ClientResult<std::string> build_attest_state_key_put(const AttestStateKeyPutArgs& args);
ClientResult<std::string> build_attest_state_name_put(const AttestStateKeyPutArgs& args);

ClientResult<AttestStateKeyRecord> parse_attest_state_key(const packet::Packet& packet);
ClientResult<AttestStateKeyRecord> parse_attest_state_key(std::string_view packet_bytes);
ClientResult<AttestStateNameRecord> parse_attest_state_name(const packet::Packet& packet);
ClientResult<AttestStateNameRecord> parse_attest_state_name(std::string_view packet_bytes);

// The issuer's latest Seal at the record's coordinate, read from the home
// target; a record sealed by another key is refused ("attestation state
// record sealed by {}, not by the requested issuer {}").
ClientResult<AttestStateKeyRecord> fetch_attest_state_key(std::string_view subject_key,
                                                          std::string_view scope_id,
                                                          std::string_view relation,
                                                          std::string_view issuer,
                                                          const TrustSources& sources);
ClientResult<AttestStateNameRecord> fetch_attest_state_name(std::string_view name,
                                                            std::string_view scope_id,
                                                            std::string_view relation,
                                                            std::string_view issuer,
                                                            const TrustSources& sources);

// Fetch (a failure is an error), then eval_attest_record_state.
ClientResult<EvalOutcome> eval_attest_state_key(std::string_view subject_key,
                                                std::string_view scope_id,
                                                std::string_view relation,
                                                std::string_view issuer, EvalContext context,
                                                const TrustSources& sources);
ClientResult<EvalOutcome> eval_attest_state_name(std::string_view name, std::string_view scope_id,
                                                 std::string_view relation,
                                                 std::string_view issuer, EvalContext context,
                                                 const TrustSources& sources);

// Not exactly "yes": "attestation is not currently valid because its State
// is '{}' instead of 'yes'". With an evaluation time and an Expires, the
// texts compared byte by byte, a later time: "attestation is expired
// because Expires '{}' is earlier than evaluation time '{}'". Otherwise
// the conditions' outcome.
ClientResult<EvalOutcome> eval_attest_record_state(std::string_view state,
                                                   const std::optional<std::string>& expires,
                                                   const std::vector<Condition>& conditions,
                                                   const EvalContext& context,
                                                   const TrustSources& sources);

}  // namespace vusk::client
