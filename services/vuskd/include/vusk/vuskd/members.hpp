#pragma once
// Group membership resolution. A group's members are declared by member
// Seals at //<group>/admin/members/|/seal/<signer key>, one chain of
// versions per signer. `Member` headers name a key and its tags;
// `Member-Delegate` headers pull in the members of other member packets
// (another signer, another group, or one pinned version) through a link
// whose modifiers pass, drop or add tags:
//
//   Member:           <V key> [tag ...]
//   Member-Delegate:  [group]|[V key[/TAI/S hash]] [modifier ...]
//   modifiers:        *  inherit all    +tag  inherit tag   tag  grant
//                     !tag  deny        dynamic  follow unpinned delegates
//
// A path reaches at most 9 packets: the root and 8 levels below it, and one
// resolution fetches at most 1,024 packets. A packet already expanded under
// the same `dynamic` state, no deeper than now, is not expanded again: it
// would add no member (the first occurrence of a key wins). Nothing is
// cached between resolutions; each call fetches again through
// Repository::get (nested packets as the Internal identity).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vusk/common/error.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/result.hpp"
#include "vusk/vuskd/acl/identity.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd {

// Levels of member packets below the root that a path may reach.
inline constexpr int kMaxMemberNesting = 8;

// Packets one resolution may fetch, the root included. Delegates fan out, so
// without a bound a few stored Seals could make a resolution fetch billions.
inline constexpr int kMaxMemberFetches = 1024;

class MembersError {
 public:
  enum class Kind {
    NoSeal,               // "No seal found at '{}'"
    NestedGroupNotFound,  // "Nested group '{}' not found"
    DepthLimit,           // "Group nesting exceeds depth limit (8)",
                          // "Group membership exceeds fetch limit (1024)"
    CircularReference,    // "Circular reference: {}"
    InvalidVerifyingKey,  // "Verifying_Key '{}' is not 43 B64A characters"
    InvalidDelegateKey,   // "Verifying_Key '{}' in Member-Delegate is not 43 B64A characters"
    MalformedDelegate,    // "Malformed Member-Delegate: '{}'"
    PinnedSealNotFound,   // "Pinned seal not found: //{}/admin/members/|/seal/{}/{}/{}"
    InvalidTags,          // "Invalid tags: {}"
    AccessDenied,         // "Access denied to '{}'"
    InternalError,        // "Internal error: {}"
  };

  MembersError() = default;  // an InternalError without text
  // Signing-key texts in `text` are kept only as "&.<redacted>".
  MembersError(Kind kind, std::string_view text) : kind_(kind), text_(redact_secrets(text)) {}
  static MembersError depth_limit() { return MembersError(Kind::DepthLimit, {}); }
  // The fetch budget ran out: the depth limit's kind, with its own text.
  static MembersError fetch_limit(int limit);
  static MembersError pinned_seal_not_found(std::string group, std::string key, std::string tai,
                                            std::string hash);

  Kind kind() const { return kind_; }
  // What the alternative carries (the group for PinnedSealNotFound).
  const std::string& text() const { return text_; }
  std::string message() const;

  // Lets the error travel as the common error type.
  operator vusk::Error() const { return vusk::Error(message()); }

  bool operator==(const MembersError&) const = default;

 private:
  Kind kind_ = Kind::InternalError;
  std::string text_;
  std::string key_, tai_, hash_;  // PinnedSealNotFound only
};

template <class T>
using MembersResult = vusk::Result<T, MembersError>;

// One resolved member: its key and its tags, sorted bytewise, no repeats.
struct Member {
  std::string key;
  std::vector<std::string> tags;
  bool operator==(const Member&) const = default;
};

struct TagModifier {
  enum class Kind { InheritAll, InheritTag, GrantTag, DenyTag, Dynamic };
  Kind kind;
  std::string tag;  // InheritTag, GrantTag, DenyTag

  // "*", "dynamic", "!tag", "+tag", or any other word as a granted tag.
  // Fails with "Empty deny tag" or "Empty inherit tag".
  static Result<TagModifier> parse(std::string_view word);

  bool operator==(const TagModifier&) const = default;
};

// The modifiers of one delegate link.
struct ModifierSet {
  std::vector<std::string> inherit;
  std::vector<std::string> grant;
  std::vector<std::string> deny;
  bool inherit_all = false;
  bool dynamic = false;
};

// A pinned member Seal version.
struct MemberSealPin {
  std::string tai;
  std::string hash;
};

// The state of one resolution.
struct ResolutionContext {
  explicit ResolutionContext(repository::Repository& repo) : repo(repo) {}

  repository::Repository& repo;
  acl::Identity identity;              // for nested fetches: always Internal
  std::vector<std::string> order;      // member keys, first added first
  std::vector<std::string> visiting;   // "group/key[/TAI/hash]" on the current path
  std::vector<ModifierSet> modifiers;  // one per link on the current path
  std::unordered_map<std::string, std::vector<std::string>> members;  // key -> final tags
  int depth = 0;  // member packets being processed on the path
  int fetch_limit = kMaxMemberFetches;
  int fetches = 0;  // packets fetched so far, the root included
  // Visiting entry plus the path's dynamic state -> the deepest depth at
  // which that packet was expanded without error.
  std::unordered_map<std::string, int> expanded;
  // When set, a delegate is expanded only if this identity may read its
  // member packet; otherwise its header line goes to `unexpanded`.
  std::optional<acl::Identity> reader;
  std::vector<std::string> unexpanded;  // "Member-Delegate: <value>", first seen first

  std::vector<Member> result() const;
};

// Expands the newest member Seal of `root_key` in `group` (fetched with the
// caller's identity) into the flat member list. `fetch_limit` is lowered
// only by tests.
MembersResult<std::vector<Member>> resolve_members(repository::Repository& repo,
                                                   const acl::Identity& identity,
                                                   std::string_view group,
                                                   std::string_view root_key,
                                                   int fetch_limit = kMaxMemberFetches);

// The same from whatever member packet a URC text names.
MembersResult<std::vector<Member>> resolve_members_from_coordinate(
    repository::Repository& repo, const acl::Identity& identity, std::string_view urc_text,
    int fetch_limit = kMaxMemberFetches);

// What a requester may see of a membership: the members reached through
// member packets it may read, and the header line of every followed
// delegate whose member packet it may not read, in place of its members.
struct VisibleMembers {
  std::vector<Member> members;
  std::vector<std::string> unexpanded;
};

// As resolve_members and resolve_members_from_coordinate, with every
// delegate judged by what `reader` may read. Authentication resolves with
// the functions above, which expand every delegate.
MembersResult<VisibleMembers> resolve_visible_members(repository::Repository& repo,
                                                      const acl::Identity& reader,
                                                      std::string_view group,
                                                      std::string_view root_key,
                                                      int fetch_limit = kMaxMemberFetches);
MembersResult<VisibleMembers> resolve_visible_members_from_coordinate(
    repository::Repository& repo, const acl::Identity& reader, std::string_view urc_text,
    int fetch_limit = kMaxMemberFetches);

// The bytes of one member Seal: the signer's newest, or a pinned version.
MembersResult<std::string> load_membership_seal(repository::Repository& repo,
                                                const acl::Identity& identity,
                                                std::string_view group, std::string_view key,
                                                const std::optional<MemberSealPin>& pin);

// Applies one member packet to the context, recursing into its delegates.
MembersResult<void> process_seal_headers(ResolutionContext& ctx, std::string_view packet_bytes);

}  // namespace vusk::vuskd
