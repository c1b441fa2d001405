/*
 * Resolves a group's members by walking membership seal packets. Each seal's Member headers add
 * verifying keys with tags, and its Member-Delegate headers may lead to further seals, whose
 * members are added in turn. A ResolutionContext carries one resolution's state: members in
 * first-seen order, the visiting path used for cycle detection, the modifier stack of the links
 * being followed, depth, the fetch count and limit, a memo of expanded entries, and, when a reader
 * is set, the delegate lines it could not read. The public entry points start from a group and
 * root key or from a coordinate. The visible variants also gate delegates by the reader's
 * permission.
 */
#include "vusk/vuskd/members.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/white_space.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/unicode.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::vuskd {
namespace {

using Kind = MembersError::Kind;

// Created on the first call and reused afterwards.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vusk::log::get("vuskd::members");
  return log;
}

Unexpected<MembersError> fail_members(Kind kind, std::string_view text) {
  return Unexpected(MembersError(kind, text));
}

// Any validation failure reads as "not a key"; the error detail is discarded.
bool is_verifying_key(std::string_view text) {
  return bool(packet::validate_t_b64a_h3_("V", text));
}

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Sorting first lets std::unique remove every duplicate, not only adjacent ones.
void sort_unique(std::vector<std::string>& tags) {
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

// The tags a member keeps, given the modifiers of every link on the path.
std::vector<std::string> tags_through_links(const std::vector<std::string>& own,
                                            const std::vector<ModifierSet>& links) {
  std::vector<std::string> tags;
  // A member of the root seal has no links on its path and keeps its own tags, sorted and without
  // duplicates.
  if (links.empty()) {
    tags = own;
    sort_unique(tags);
    return tags;
  }
  // A tag denied by any link on the path is left out, even if another link grants or inherits it.
  std::vector<std::string> denied;
  for (const ModifierSet& link : links)
    denied.insert(denied.end(), link.deny.begin(), link.deny.end());
  auto add = [&](const std::string& tag) {
    if (!has_tag(denied, tag) && !has_tag(tags, tag)) tags.push_back(tag);
  };
  // Only the last link, the one leading into this seal, decides whether "*" passes all own tags
  // through.
  if (links.back().inherit_all) {
    for (const std::string& tag : own) add(tag);
  }
  // Walks the links from the nearest one back toward the root. "+tag" passes an own tag through,
  // and plain tags are granted outright. Example: own tags {a, b} with links [{grant x}, {inherit
  // b, deny a}] gives {b, x}.
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    for (const std::string& tag : link->inherit) {
      if (has_tag(own, tag)) add(tag);
    }
    for (const std::string& tag : link->grant) add(tag);
  }
  sort_unique(tags);
  return tags;
}

MembersResult<void> apply_member_header(ResolutionContext& ctx, std::string_view value) {
  const auto words = split_white_space(value);
  // An empty value is reported under InvalidTags as a missing key.
  if (words.empty()) return fail_members(Kind::InvalidTags, "Missing verifying_key");
  const std::string_view key = words.front();
  if (!is_verifying_key(key)) return fail_members(Kind::InvalidVerifyingKey, std::string(key));
  std::vector<std::string> own;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Tags are not normalised here, only checked: anything not already in NFC is rejected.
    if (!packet::is_nfc(words[i])) {
      return fail_members(Kind::InvalidTags, fmt::format("Tag '{}' not NFC normalized", words[i]));
    }
    own.emplace_back(words[i]);
  }
  // The first occurrence in the whole resolution wins; tags are not merged.
  if (ctx.members.count(std::string(key))) return {};
  ctx.members.emplace(std::string(key), tags_through_links(own, ctx.modifiers));
  // `order` records first sight, so result() lists members in the order they were found.
  ctx.order.emplace_back(key);
  return {};
}

// Each white-space-separated word is one modifier. Flags set booleans, and tagged kinds are
// checked for NFC before being appended; one unparsable word, such as a lone "!", fails the whole
// set.
MembersResult<ModifierSet> parse_modifiers(std::string_view text) {
  ModifierSet set;
  for (const std::string_view word : split_white_space(text)) {
    auto modifier = TagModifier::parse(word);
    if (!modifier) return fail_members(Kind::InvalidTags, modifier.error().message());
    auto nfc = [&](std::string_view label) -> MembersResult<void> {
      if (packet::is_nfc(modifier->tag)) return {};
      return fail_members(Kind::InvalidTags,
                          fmt::format("{} '{}' not NFC normalized", label, modifier->tag));
    };
    switch (modifier->kind) {
      case TagModifier::Kind::InheritAll:
        set.inherit_all = true;
        break;
      case TagModifier::Kind::Dynamic:
        set.dynamic = true;
        break;
      case TagModifier::Kind::InheritTag:
        VUSK_TRY(nfc("Inherit tag"));
        set.inherit.push_back(std::move(modifier->tag));
        break;
      case TagModifier::Kind::GrantTag:
        VUSK_TRY(nfc("Tag"));
        set.grant.push_back(std::move(modifier->tag));
        break;
      case TagModifier::Kind::DenyTag:
        VUSK_TRY(nfc("Deny tag"));
        set.deny.push_back(std::move(modifier->tag));
        break;
    }
  }
  return set;
}

// One parsed Member-Delegate value.
struct Delegate {
  // Empty in the header means the group of the seal being processed.
  std::string group;
  // Empty in the header means the current seal's Seal-By key.
  std::string key;
  // Set only when the key part carries both a TAI and a seal hash.
  std::optional<MemberSealPin> pin;
  // Parsed from the words after the first space.
  ModifierSet modifiers;
};

MembersResult<Delegate> parse_delegate(const ResolutionContext& ctx, std::string_view value,
                                       std::string_view seal_by) {
  // Format: "<group>|<key>[/<tai>/<hash>]", with optional modifier words after the first space;
  // for example "|K +admin" has an empty group, key K and one inherit modifier.
  const std::size_t blank = value.find(' ');
  const std::string_view target = value.substr(0, blank);
  const std::string_view modifier_text =
      blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);

  const std::size_t bar = target.find('|');
  if (bar == std::string_view::npos)
    return fail_members(Kind::MalformedDelegate, std::string(value));
  const std::string_view group_part = target.substr(0, bar);
  const std::string_view key_part = target.substr(bar + 1);
  // Either side may be empty, but not both: a bare "|" is malformed.
  if (group_part.empty() && key_part.empty()) {
    return fail_members(Kind::MalformedDelegate, std::string(value));
  }

  Delegate delegate;
  if (!key_part.empty()) {
    // At most three pieces: key, TAI, and the rest as the hash.
    const std::size_t first = key_part.find('/');
    const std::string_view key = key_part.substr(0, first);
    if (first != std::string_view::npos) {
      const std::string_view after = key_part.substr(first + 1);
      const std::size_t second = after.find('/');
      // One slash with no second means the hash is missing.
      if (second == std::string_view::npos) {
        return fail_members(Kind::MalformedDelegate,
                            fmt::format("incomplete pinning (need TAI and hash): '{}'", key_part));
      }
      // The pin's shape is checked before the key, so "bad/x" reports incomplete pinning rather
      // than an invalid key.
      if (!is_verifying_key(key)) return fail_members(Kind::InvalidDelegateKey, std::string(key));
      const std::string_view tai = after.substr(0, second);
      const std::string_view hash = after.substr(second + 1);
      if (!packet::parse_tai(tai)) {
        return fail_members(Kind::MalformedDelegate, fmt::format("invalid TAI '{}'", tai));
      }
      // The "S." prefix is required here, before the general hash validation.
      if (!hash.starts_with("S.")) {
        return fail_members(Kind::MalformedDelegate,
                            fmt::format("pinned hash must be Seal (S.), got '{}'", hash));
      }
      if (!packet::validate_t_b64a_h3_("BPS", hash)) {
        return fail_members(Kind::MalformedDelegate, fmt::format("invalid hash '{}'", hash));
      }
      delegate.pin = MemberSealPin{std::string(tai), std::string(hash)};
    } else if (!is_verifying_key(key)) {
      return fail_members(Kind::InvalidDelegateKey, std::string(key));
    }
    delegate.key = std::string(key);
  } else {
    // No key part means the delegate is the key that sealed the current packet.
    delegate.key = std::string(seal_by);
  }

  if (!group_part.empty()) {
    if (!packet::validate_group_app(group_part, "Group")) {
      return fail_members(Kind::MalformedDelegate, std::string(value));
    }
    delegate.group = std::string(group_part);
  } else {
    // The group of the packet that holds the header.
    const std::string_view current =
        ctx.visiting.empty() ? std::string_view() : ctx.visiting.back();
    // Visiting entries start with "<group>/", so the text before the first slash is the current
    // group; with nothing visited the group is empty.
    delegate.group = std::string(current.substr(0, current.find('/')));
  }

  VUSK_ASSIGN_OR_RETURN(delegate.modifiers, parse_modifiers(modifier_text));
  return delegate;
}

// Counts one fetch against the resolution's budget.
MembersResult<void> spend_fetch(ResolutionContext& ctx) {
  // The check comes before counting, so a limit of N allows exactly N fetches, and a limit of zero
  // or less refuses the first one.
  if (ctx.fetches >= ctx.fetch_limit) {
    return Unexpected(MembersError::fetch_limit(ctx.fetch_limit));
  }
  ++ctx.fetches;
  return {};
}

// True when any link on the current path carries "dynamic". That makes process_seal_headers follow
// even unpinned, non-dynamic delegates below it.
bool path_is_dynamic(const ResolutionContext& ctx) {
  return std::any_of(ctx.modifiers.begin(), ctx.modifiers.end(),
                     [](const ModifierSet& set) { return set.dynamic; });
}

// Names a seal for the cycle and memo checks; a pinned seal gets a different entry from the
// unpinned seal with the same key.
std::string visiting_entry(std::string_view group, std::string_view key,
                           const std::optional<MemberSealPin>& pin) {
  if (!pin) return fmt::format("{}/{}", group, key);
  return fmt::format("{}/{}/{}/{}", group, key, pin->tai, pin->hash);
}

MembersResult<void> follow_delegate(ResolutionContext& ctx, Delegate delegate) {
  // The modifiers are pushed before any check. The error returns below leave them on the stack;
  // the resolution ends with the error.
  ctx.modifiers.push_back(std::move(delegate.modifiers));
  // `depth` has already been raised by process_seal_headers for the seal holding this delegate.
  if (ctx.depth > kMaxMemberNesting) return Unexpected(MembersError::depth_limit());

  std::string entry = visiting_entry(delegate.group, delegate.key, delegate.pin);
  // An entry already on the current path is a cycle. The message is the path joined with arrows,
  // ending at the repeated entry, e.g. "G/A → G/B → G/A".
  if (std::find(ctx.visiting.begin(), ctx.visiting.end(), entry) != ctx.visiting.end()) {
    std::string path;
    for (const std::string& step : ctx.visiting) path += step + " \u2192 ";
    return fail_members(Kind::CircularReference, path + entry);
  }

  // Expanded before under the same dynamic state and at least as deep: its
  // members are all in already, and going no deeper it cannot newly fail.
  std::string memo_key = entry + (path_is_dynamic(ctx) ? "\n+" : "\n-");
  // A hit pops the pushed modifiers and skips the fetch, so no fetch is spent on it.
  if (auto it = ctx.expanded.find(memo_key); it != ctx.expanded.end() && it->second >= ctx.depth) {
    ctx.modifiers.pop_back();
    return {};
  }

  ctx.visiting.push_back(std::move(entry));
  // Running the fetch in a lambda lets `visiting` be popped on every outcome before the error is
  // mapped.
  auto nested = [&]() -> MembersResult<void> {
    VUSK_TRY(spend_fetch(ctx));
    VUSK_ASSIGN_OR_RETURN(
        const std::string bytes,
        load_membership_seal(ctx.repo, ctx.identity, delegate.group, delegate.key, delegate.pin));
    return process_seal_headers(ctx, bytes);
  }();
  ctx.visiting.pop_back();
  if (!nested) {
    // A missing nested seal is reported by the delegate's group name as NestedGroupNotFound.
    if (nested.error().kind() == Kind::NoSeal) {
      return fail_members(Kind::NestedGroupNotFound, delegate.group);
    }
    return nested;
  }
  ctx.modifiers.pop_back();
  // Keeps the largest depth at which this memo key was expanded; the skip test above compares
  // against it.
  int& deepest = ctx.expanded.try_emplace(std::move(memo_key), ctx.depth).first->second;
  deepest = std::max(deepest, ctx.depth);
  return {};
}

// Whether the resolution's reader, if it has one, may read the delegate's
// member packet. A failed check counts as a refusal.
bool reader_may_read(const ResolutionContext& ctx, const Delegate& delegate) {
  // Without a reader, as in a plain resolution, every delegate may be followed.
  if (!ctx.reader) return true;
  // This is the same coordinate that load_membership_seal fetches for this delegate.
  std::string urc = fmt::format("//{}/admin/members/|/seal/{}", delegate.group, delegate.key);
  if (delegate.pin) urc += fmt::format("/{}/{}", delegate.pin->tai, delegate.pin->hash);
  const Result<bool> allowed =
      ctx.repo.check_permission(*ctx.reader, acl::AclOperation::Read, urc);
  return allowed && *allowed;
}

MembersResult<void> resolve_root(ResolutionContext& ctx, const acl::Identity& identity,
                                 std::string_view group, std::string_view root_key) {
  // The root load is the first fetch counted against the limit.
  VUSK_TRY(spend_fetch(ctx));
  VUSK_ASSIGN_OR_RETURN(const std::string root,
                        load_membership_seal(ctx.repo, identity, group, root_key, std::nullopt));
  // Pushing the root lets a delegate that leads back to it be caught as a cycle, and gives its
  // group to delegates with an empty group part.
  ctx.visiting.push_back(fmt::format("{}/{}", group, root_key));
  VUSK_TRY(process_seal_headers(ctx, root));
  ctx.visiting.pop_back();
  return {};
}

MembersResult<void> resolve_root_at(ResolutionContext& ctx, const acl::Identity& identity,
                                    std::string_view urc_text) {
  auto urc = packet::URC::parse(std::string(urc_text));
  if (!urc) {
    return fail_members(Kind::InternalError,
                        fmt::format("Invalid coordinate: {}", urc.error().message()));
  }
  VUSK_TRY(spend_fetch(ctx));
  // The coordinate is fetched as given, so the visiting entry below is built from the packet's own
  // Group and Seal-By headers.
  auto fetched = ctx.repo.get(*urc, identity);
  if (!fetched) {
    switch (fetched.error().code()) {
      case ErrorCode::NotFound:
        return fail_members(Kind::NoSeal, urc_text);
      case ErrorCode::Forbidden:
        return fail_members(Kind::AccessDenied, urc_text);
      default:
        return fail_members(Kind::InternalError,
                            fmt::format("Failed to load seal: {}", fetched.error().message()));
    }
  }
  const auto type = packet::markline_packet_type(*fetched);
  // A fetched packet that is not a Seal is reported as no seal at the coordinate.
  if (!type || *type != packet::PacketType::Seal) {
    return fail_members(Kind::NoSeal, std::string(urc_text));
  }
  const packet::Unpacked unpacked = packet::Packet::from_trusted_view(*fetched).unpack();
  if (!unpacked.group) return fail_members(Kind::InternalError, "Missing Group header");
  if (!unpacked.seal_by) return fail_members(Kind::InternalError, "Missing Seal-By");

  ctx.visiting.push_back(fmt::format("{}/{}", *unpacked.group, *unpacked.seal_by));
  VUSK_TRY(process_seal_headers(ctx, *fetched));
  ctx.visiting.pop_back();
  return {};
}

}  // namespace

MembersError MembersError::pinned_seal_not_found(std::string group, std::string key,
                                                 std::string tai, std::string hash) {
  // text_ holds the group; key, TAI and hash complete the coordinate in message().
  MembersError error(Kind::PinnedSealNotFound, group);
  error.key_ = std::move(key);
  error.tai_ = std::move(tai);
  error.hash_ = std::move(hash);
  return error;
}

MembersError MembersError::fetch_limit(int limit) {
  // Shares the DepthLimit kind; its non-empty text is what makes message() show the fetch limit
  // instead of the nesting limit.
  return MembersError(Kind::DepthLimit,
                      fmt::format("Group membership exceeds fetch limit ({})", limit));
}

std::string MembersError::message() const {
  switch (kind_) {
    case Kind::NoSeal:
      return fmt::format("No seal found at '{}'", text_);
    case Kind::NestedGroupNotFound:
      return fmt::format("Nested group '{}' not found", text_);
    case Kind::DepthLimit:
      if (!text_.empty()) return text_;  // the fetch limit
      return fmt::format("Group nesting exceeds depth limit ({})", kMaxMemberNesting);
    case Kind::CircularReference:
      return fmt::format("Circular reference: {}", text_);
    case Kind::InvalidVerifyingKey:
      return fmt::format("Verifying_Key '{}' is not 43 B64A characters", text_);
    case Kind::InvalidDelegateKey:
      return fmt::format("Verifying_Key '{}' in Member-Delegate is not 43 B64A characters", text_);
    case Kind::MalformedDelegate:
      return fmt::format("Malformed Member-Delegate: '{}'", text_);
    case Kind::PinnedSealNotFound:
      return fmt::format("Pinned seal not found: //{}/admin/members/|/seal/{}/{}/{}", text_, key_,
                         tai_, hash_);
    case Kind::InvalidTags:
      return fmt::format("Invalid tags: {}", text_);
    case Kind::AccessDenied:
      return fmt::format("Access denied to '{}'", text_);
    case Kind::InternalError:
      return fmt::format("Internal error: {}", text_);
  }
  // Reached only for a kind value outside the enumerators listed above.
  return fmt::format("Internal error: {}", text_);
}

Result<TagModifier> TagModifier::parse(std::string_view word) {
  // The exact words "*" and "dynamic" are flags. A leading "!" or "+" marks deny or inherit, with
  // the rest as the tag, so "!!x" denies "!x". Anything else, such as "admin", is a grant.
  if (word == "*") return TagModifier{Kind::InheritAll, {}};
  if (word == "dynamic") return TagModifier{Kind::Dynamic, {}};
  if (word.starts_with("!")) {
    if (word.size() == 1) return fail("Empty deny tag");
    return TagModifier{Kind::DenyTag, std::string(word.substr(1))};
  }
  if (word.starts_with("+")) {
    if (word.size() == 1) return fail("Empty inherit tag");
    return TagModifier{Kind::InheritTag, std::string(word.substr(1))};
  }
  return TagModifier{Kind::GrantTag, std::string(word)};
}

std::vector<Member> ResolutionContext::result() const {
  std::vector<Member> out;
  out.reserve(order.size());
  // at() cannot miss, because apply_member_header adds every key to `members` and `order`
  // together.
  for (const std::string& key : order) out.push_back({key, members.at(key)});
  return out;
}

MembersResult<std::string> load_membership_seal(repository::Repository& repo,
                                                const acl::Identity& identity,
                                                std::string_view group, std::string_view key,
                                                const std::optional<MemberSealPin>& pin) {
  std::string text = fmt::format("//{}/admin/members/|/seal/{}", group, key);
  if (pin) text += fmt::format("/{}/{}", pin->tai, pin->hash);
  vusk::log::info(*logger(), "Loading membership seal from URC: {}", text);

  auto urc = packet::URC::parse(text);
  if (!urc)
    return fail_members(Kind::InternalError, fmt::format("Invalid URC: {}", urc.error().message()));

  auto fetched = repo.get(*urc, identity);
  if (fetched) {
    const auto type = packet::markline_packet_type(*fetched);
    // A found packet that is not a Seal is reported as NoSeal, the same as a missing one.
    if (type && *type == packet::PacketType::Seal) return std::move(*fetched);
    return fail_members(Kind::NoSeal, std::string(group));
  }
  const std::string message = fetched.error().message();
  // Both error texts go through redact_secrets before they are logged.
  vusk::log::info(*logger(), "Error loading membership seal for {}/{}: {} (error_str: {})", group,
                  key, redact_secrets(fetched.error().full()), redact_secrets(message));
  switch (fetched.error().code()) {
    case ErrorCode::NotFound:
      return fail_members(Kind::NoSeal, group);
    case ErrorCode::Forbidden:
      return fail_members(Kind::AccessDenied, text);
    default:
      break;
  }
  return fail_members(Kind::InternalError, fmt::format("Failed to load seal: {}", message));
}

MembersResult<void> process_seal_headers(ResolutionContext& ctx, std::string_view packet_bytes) {
  // The bytes come whole from the repository, which rebuilt them from the
  // parts it validated when they were stored.
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  const packet::Unpacked unpacked = packet.unpack();
  if (!unpacked.seal_by) return fail_members(Kind::InternalError, "Missing Seal-By");
  const std::vector<packet::HeaderPair> headers = unpacked.custom_headers();

  // All Member headers are applied before any delegate is followed, so this seal's own keys keep
  // their tags over the same keys found through its delegates.
  for (const packet::HeaderPair& header : headers) {
    if (header.name == "Member") {
      VUSK_TRY(apply_member_header(ctx, header.value));
    }
  }

  // Depth is raised for the delegates of this seal and restored afterwards; an error return skips
  // the decrement and ends the resolution.
  ++ctx.depth;
  for (const packet::HeaderPair& header : headers) {
    if (header.name != "Member-Delegate") continue;
    VUSK_ASSIGN_OR_RETURN(Delegate delegate, parse_delegate(ctx, header.value, *unpacked.seal_by));
    // An unpinned, non-dynamic delegate on a non-dynamic path is not expanded. From the root,
    // "G|K" is skipped, while "G|K dynamic" or "G|K/<tai>/<hash>" is followed.
    const bool follow = delegate.pin || delegate.modifiers.dynamic || path_is_dynamic(ctx);
    if (!follow) continue;
    // A delegate the reader may not read is recorded once, as its header line, in `unexpanded`
    // instead of failing the resolution.
    if (!reader_may_read(ctx, delegate)) {
      std::string line = fmt::format("Member-Delegate: {}", header.value);
      if (!has_tag(ctx.unexpanded, line)) ctx.unexpanded.push_back(std::move(line));
      continue;
    }
    VUSK_TRY(follow_delegate(ctx, std::move(delegate)));
  }
  --ctx.depth;
  return {};
}

MembersResult<std::vector<Member>> resolve_members(repository::Repository& repo,
                                                   const acl::Identity& identity,
                                                   std::string_view group,
                                                   std::string_view root_key,
                                                   int fetch_limit) {
  ResolutionContext ctx(repo);
  ctx.fetch_limit = fetch_limit;
  // Members come from the root seal and from any delegates that process_seal_headers chooses to
  // follow.
  VUSK_TRY(resolve_root(ctx, identity, group, root_key));
  return ctx.result();
}

MembersResult<std::vector<Member>> resolve_members_from_coordinate(
    repository::Repository& repo, const acl::Identity& identity, std::string_view urc_text,
    int fetch_limit) {
  ResolutionContext ctx(repo);
  ctx.fetch_limit = fetch_limit;
  VUSK_TRY(resolve_root_at(ctx, identity, urc_text));
  return ctx.result();
}

MembersResult<VisibleMembers> resolve_visible_members(repository::Repository& repo,
                                                      const acl::Identity& reader,
                                                      std::string_view group,
                                                      std::string_view root_key,
                                                      int fetch_limit) {
  ResolutionContext ctx(repo);
  ctx.fetch_limit = fetch_limit;
  // With a reader set, delegates it cannot read go to `unexpanded` instead of being followed.
  ctx.reader = reader;
  VUSK_TRY(resolve_root(ctx, reader, group, root_key));
  return VisibleMembers{ctx.result(), std::move(ctx.unexpanded)};
}

MembersResult<VisibleMembers> resolve_visible_members_from_coordinate(
    repository::Repository& repo, const acl::Identity& reader, std::string_view urc_text,
    int fetch_limit) {
  ResolutionContext ctx(repo);
  ctx.fetch_limit = fetch_limit;
  ctx.reader = reader;
  // Same as the visible resolution above, but the root is the seal at the given coordinate.
  VUSK_TRY(resolve_root_at(ctx, reader, urc_text));
  return VisibleMembers{ctx.result(), std::move(ctx.unexpanded)};
}

}  // namespace vusk::vuskd
