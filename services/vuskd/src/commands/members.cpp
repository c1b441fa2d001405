// MEMBERS: a group's membership expanded into member lines.
#include <fmt/format.h>

#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/name_rules.hpp"
#include "commands/members_command.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::commands {
namespace {

// One line per member, then one per delegate the requester may not expand.
std::string member_lines(const VisibleMembers& visible) {
  // Members come first, each as its key followed by its tags separated by single blanks, and then
  // the unexpanded lines verbatim. Key K with tags a and b gives "K a b".
  std::string out;
  // The separator goes before every line except the first, judged by whether out is still empty.
  auto next_line = [&out] {
    if (!out.empty()) out.push_back('\n');
  };
  for (const Member& member : visible.members) {
    next_line();
    out.append(member.key);
    for (const std::string& tag : member.tags) {
      out.push_back(' ');
      out.append(tag);
    }
  }
  for (const std::string& line : visible.unexpanded) {
    next_line();
    out.append(line);
  }
  return out;
}

// The argument's first line, without its LF and a CR before it.
std::string_view first_line(std::string_view data) {
  // Without an LF, substr takes the whole data. The CR is dropped only when an LF was found, so
  // "//g\r" alone keeps its CR while "//g\r\nx" gives "//g".
  std::string_view line = data.substr(0, data.find('\n'));
  if (line.size() < data.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Each resolution failure kind gets a wire code and a message built from the error's text.
// InternalError falls out of the switch to INTERNAL with the raw text.
CommandError map_members_error(const MembersError& error) {
  using Kind = MembersError::Kind;
  const std::string& text = error.text();
  switch (error.kind()) {
    case Kind::NoSeal:
      return CommandError::make(wire::kNotFound,
                                fmt::format("membership: no seal found at '{}'", text));
    case Kind::NestedGroupNotFound:
      return CommandError::make(wire::kNotFound, fmt::format("nested group: {}", text));
    case Kind::DepthLimit:
      // The fetch budget shares the kind and carries its own text.
      return CommandError::make(
          wire::kInvalid,
          text.empty() ? fmt::format("recursion limit: group nesting exceeds depth limit ({})",
                                     kMaxMemberNesting)
                       : fmt::format("recursion limit: {}", text));
    case Kind::CircularReference:
      return CommandError::make(wire::kInvalid, fmt::format("cycle: circular reference {}", text));
    case Kind::InvalidVerifyingKey:
      return CommandError::make(
          wire::kInvalid, fmt::format("member verifying key '{}' is not 43 B64A characters", text));
    case Kind::InvalidDelegateKey:
      return CommandError::make(
          wire::kInvalid,
          fmt::format("delegate verifying key '{}' is not 43 B64A characters", text));
    case Kind::MalformedDelegate:
      return CommandError::make(wire::kInvalid,
                                fmt::format("delegate format: malformed '{}'", text));
    case Kind::PinnedSealNotFound: {
      // The address is the part of the message after its fixed lead.
      const std::string message = error.message();
      // When the message holds no "//", the whole message is used as the address.
      const std::size_t at = message.find("//");
      return CommandError::make(
          wire::kNotFound,
          fmt::format("pinned seal: {}",
                      at == std::string::npos ? std::string_view(message)
                                              : std::string_view(message).substr(at)));
    }
    case Kind::InvalidTags:
      return CommandError::make(wire::kInvalid, fmt::format("member tags: {}", text));
    case Kind::AccessDenied:
      return CommandError::make(wire::kForbidden, fmt::format("access denied to '{}'", text));
    case Kind::InternalError:
      break;
  }
  return CommandError::make(wire::kInternal, text);
}

CommandResult<std::string> handle_members(const auth::AuthenticatedIdentity& identity,
                                          request::ParsedRequest request,
                                          repository::Repository& repo) {
  static const auto log = vusk::log::get("vuskd::commands::members");
  const std::string_view data = request.data();
  if (!is_valid_utf8(data)) {
    return Unexpected(CommandError::make(wire::kInvalid, "arguments Expected utf-8 argument"));
  }
  const std::string_view line = first_line(data);
  // Only the first line is checked and used; text after it never reaches the resolution.
  if (line.size() < 2 || !line.starts_with("//")) {
    return Unexpected(CommandError::make(wire::kInvalid, "URC must start with //"));
  }
  // Only the text right after the first '|' is checked, and it must begin with "/seal/V.". A line
  // without '|' passes this check.
  if (const std::size_t bar = line.find('|'); bar != std::string_view::npos) {
    if (!line.substr(bar + 1).starts_with("/seal/V.")) {
      return Unexpected(CommandError::make(
          wire::kInvalid, "coordinate_version must be |/seal/<verification-key>"));
    }
  }

  // rest drops the leading "//". A '/' in it selects the coordinate form:
  // "//team/admin/members/|/seal/V.x" is resolved as a whole line, while "//team" is the
  // shorthand.
  const std::string_view rest = line.substr(2);
  // Starts as an empty success so that each branch only has to assign its resolution.
  MembersResult<VisibleMembers> members = VisibleMembers{};
  std::string_view subject;
  if (rest.find('/') != std::string_view::npos) {
    vusk::log::debug(*log, "MEMBERS coordinate: {}", line);
    members = resolve_visible_members_from_coordinate(repo, identity.get(), line);
    subject = line;
  } else {
    // Shorthand only: the bare name must pass the group name rule. The repository's ring0 default
    // key pair then supplies the verification key that the members Seal is looked up by.
    if (auto valid = packet::validate_group_app(rest, "Group"); !valid) {
      return Unexpected(
          CommandError::make(wire::kInvalid, "group name " + valid.error().message()));
    }
    const auto repo_key = keys::ring0_default_keypair(repo);
    if (!repo_key) {
      return Unexpected(
          CommandError::make(wire::kNotFound, "repo default key: no keys entries"));
    }
    vusk::log::debug(*log, "MEMBERS shorthand: //{} -> default key {}", rest,
                     repo_key->verification_key);
    members = resolve_visible_members(repo, identity.get(), rest, repo_key->verification_key);
    subject = rest;
  }
  // The subject logged below is the full line for a coordinate and the bare group name for the
  // shorthand.
  if (!members) return Unexpected(map_members_error(members.error()));
  vusk::log::info(*log, "MEMBERS {} resolved to {} members", subject, members->members.size());
  return member_lines(*members);
}

}  // namespace vusk::vuskd::commands
