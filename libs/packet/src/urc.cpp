/*
 * Parses and queries URC text of two methods: "////" followed by a B, P or S hash, or "//"
 * followed by a coordinate target group/app/location with an optional "/|" version. The version
 * gives a kind, plex or seal, then a key (seal only), a TAI and a hash. parse validates every part
 * that is present and keeps the original text. The accessors split that text again on each call.
 * Error messages pass input through redact_secrets and an escaping quoter.
 */
#include "vusk/packet/urc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/name_rules.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::packet {
namespace {

constexpr std::string_view kHashPrefix = "////";
constexpr std::string_view kCoordinatePrefix = "//";
constexpr std::string_view kVersionMarker = "/|";

// The text in double quotes, with quotes, backslashes and control bytes
// escaped; bytes above 0x7F pass through only when the text is valid UTF-8,
// so a message never carries broken UTF-8 or raw control characters.
std::string quoted(std::string_view text) {
  // Validity is decided once for the whole text, so one broken sequence escapes every high byte;
  // for example, byte 0x1b becomes \x1b.
  const bool utf8 = is_valid_utf8(text);
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F || (byte > 0x7F && !utf8)) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The text split after its first two bytes, as shown in the must-specify-
// method message: ("ab", "cd"), or None when no such split exists.
std::string split_after_two(std::string_view text) {
  // A split is refused inside a multibyte character: for "aé" the third byte is a continuation
  // byte, so "None" is shown.
  const bool continues_character =
      text.size() > 2 && (static_cast<unsigned char>(text[2]) & 0xC0) == 0x80;
  if (text.size() < 2 || continues_character) return "None";
  return fmt::format("({}, {})", quoted(text.substr(0, 2)), quoted(text.substr(2)));
}

// Group, app and location of a coordinate's target, each checked when present.
Result<void> check_target(std::string_view target) {
  // Empty tails end the check early: "g/" checks only the group, and "g/a/" checks the group and
  // app.
  if (target.empty()) return {};
  const std::size_t group_end = target.find('/');
  VUSK_TRY(validate_group_app(target.substr(0, group_end), "Group"));
  if (group_end == std::string_view::npos) return {};

  const std::string_view after_group = target.substr(group_end + 1);
  if (after_group.empty()) return {};
  const std::size_t app_end = after_group.find('/');
  VUSK_TRY(validate_group_app(after_group.substr(0, app_end), "App"));
  if (app_end == std::string_view::npos) return {};

  std::string_view location = after_group.substr(app_end + 1);
  if (location.empty()) return {};
  if (target.back() == '/') location.remove_suffix(1);  // the listing mark
  return validate_location(location);
}

// Hands out the "/"-separated segments of a text one by one; the text ""
// is one empty segment, "a/" is "a" and "".
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    const std::string_view segment = rest_.substr(0, slash);
    rest_.remove_prefix(slash + 1);
    return segment;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool present(const std::optional<std::string_view>& segment) {
  return segment.has_value() && !segment->empty();
}

}  // namespace

// The split is at the first "/|": "g/a/l/|/plex" gives target "g/a/l" and version "/plex".
TargetAndVersion target_and_coordinate_version(std::string_view after_slashes) {
  const std::size_t marker = after_slashes.find(kVersionMarker);
  if (marker == std::string_view::npos) return {after_slashes, std::nullopt};
  return {after_slashes.substr(0, marker), after_slashes.substr(marker + kVersionMarker.size())};
}

// "" and "/" mean unversioned. Otherwise the segments are kind, key (seal only), TAI and hash. An
// empty segment is consumed but left unset, so "/plex//<hash>" gives a hash and no TAI.
Result<CoordinateVersion> try_coordinate_version_from(std::string_view version) {
  CoordinateVersion result;
  if (version.empty() || version == "/") return result;
  if (version.front() != '/') {
    return fail("Invalid version type (expected |/seal or |/plex) : got {}",
                redact_secrets(version));
  }

  SegmentReader segments(version.substr(1));
  const std::string_view kind = *segments.next();
  if (kind.empty()) return result;  // "//...": no version; the rest is not read
  if (kind == "plex") {
    result.kind = CoordinateVersion::Kind::Plex;
  } else if (kind == "seal") {
    result.kind = CoordinateVersion::Kind::Seal;
  } else {
    return fail("Invalid version type (expected |/seal or |/plex) : got {}",
                redact_secrets(version));
  }

  const bool seal = result.kind == CoordinateVersion::Kind::Seal;
  if (seal) {
    if (const auto key = segments.next(); present(key)) {
      VUSK_TRY(validate_t_b64a_h3_("V", *key));
      result.key = key;
    }
  }
  if (const auto tai = segments.next(); present(tai)) {
    VUSK_TRY(parse_tai(*tai));
    result.tai = tai;
  }
  if (const auto hash = segments.next(); present(hash)) {
    VUSK_TRY(validate_t_b64a_h3_(seal ? "S" : "P", *hash));
    result.hash = hash;
  }
  // Any further segment fails, even the empty one a trailing slash yields: "/plex/t/h/" is
  // rejected.
  if (segments.next().has_value()) {
    return fail("Unexpected trailing path after hash in coordinate version: {}",
                redact_secrets(version));
  }
  return result;
}

Result<URC> URC::parse(std::string text) {
  static const auto log = vusk::log::get("vusk_packet");
  vusk::log::debug(*log, "Parsing URC string: {}", redact_secrets(text));

  const std::string_view view = text;
  if (view.find_first_of("{}") != std::string_view::npos) {
    return fail("URC cannot contain curly braces");
  }
  if (view.starts_with(kHashPrefix)) {
    // The hash may be of type B, P or S; nothing may follow it.
    VUSK_TRY(validate_t_b64a_h3_("BPS", view.substr(kHashPrefix.size())));
    return URC(std::move(text));
  }
  if (view.starts_with(kCoordinatePrefix)) {
    const auto [target, version] =
        target_and_coordinate_version(view.substr(kCoordinatePrefix.size()));
    VUSK_TRY(check_target(target));
    // The version is only validated here; meta parses it again from the kept text when asked.
    if (version) VUSK_TRY(try_coordinate_version_from(*version));
    return URC(std::move(text));
  }
  return fail("URC must specify method: '////<hash>' or '//<coordinate>' (got {})",
              split_after_two(redact_secrets(view)));
}

std::string URC::debug_string() const {
  return fmt::format("URC({})", quoted(redact_secrets(text_)));
}

UrcMethod URC::method() const {
  // Any text not starting with "////" counts as a coordinate.
  return text_.starts_with(kHashPrefix) ? UrcMethod::Hash : UrcMethod::Index;
}

std::optional<GroupAppLoc> URC::group_app_loc() const {
  if (method() == UrcMethod::Hash) return std::nullopt;
  std::string_view target =
      target_and_coordinate_version(std::string_view(text_).substr(kCoordinatePrefix.size()))
          .target;
  // The listing slash is dropped; an empty group gives nullopt, and an empty app or location stays
  // unset.
  if (!target.empty() && target.back() == '/') target.remove_suffix(1);

  const std::size_t group_end = target.find('/');
  GroupAppLoc result;
  result.group = std::string(target.substr(0, group_end));
  if (result.group.empty()) return std::nullopt;
  if (group_end == std::string_view::npos) return result;

  const std::string_view after_group = target.substr(group_end + 1);
  const std::size_t app_end = after_group.find('/');
  if (const auto app = after_group.substr(0, app_end); !app.empty()) result.app = std::string(app);
  if (app_end == std::string_view::npos) return result;
  if (const auto location = after_group.substr(app_end + 1); !location.empty()) {
    result.location = std::string(location);
  }
  return result;
}

UrcParts URC::parts() const {
  UrcParts result;
  if (auto gal = group_app_loc()) {
    result.group = std::move(gal->group);
    result.app = std::move(gal->app).value_or("");
    result.location = std::move(gal->location).value_or("");
  }
  return result;
}

std::optional<std::string_view> URC::acl_coordinate() const {
  if (method() == UrcMethod::Hash) return std::nullopt;
  return std::string_view(text_);
}

std::optional<std::string_view> URC::fs_index_path() const {
  if (method() == UrcMethod::Hash) return std::nullopt;
  return std::string_view(text_).substr(kCoordinatePrefix.size());
}

// True for a listing up to a TAI with no hash given: plex needs the TAI, and seal needs both the
// key and the TAI.
bool URC::is_terminal_hash_listing() const {
  const auto version = meta();
  if (!version) return false;
  switch (version->kind) {
    case CoordinateVersion::Kind::Unversioned:
      return false;
    case CoordinateVersion::Kind::Plex:
      return version->tai && !version->hash;
    case CoordinateVersion::Kind::Seal:
      return version->key && version->tai && !version->hash;
  }
  return false;
}

// A version that fails to parse gives nullopt here, not an error.
std::optional<CoordinateVersion> URC::meta() const {
  if (method() == UrcMethod::Hash) return std::nullopt;
  const auto version =
      target_and_coordinate_version(std::string_view(text_).substr(kCoordinatePrefix.size()))
          .version;
  if (!version) return std::nullopt;
  auto parsed = try_coordinate_version_from(*version);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::vector<std::string_view> URC::target_parts() const {
  // Parts stop at the first empty segment or "|", so "//g/a/l/|/plex" gives g, a and l; std::min
  // keeps a text shorter than the prefix from overrunning.
  const std::size_t skip = method() == UrcMethod::Hash ? kHashPrefix.size() : kCoordinatePrefix.size();
  std::vector<std::string_view> parts;
  SegmentReader segments(std::string_view(text_).substr(std::min(skip, text_.size())));
  while (const auto part = segments.next()) {
    if (part->empty() || *part == "|") break;
    parts.push_back(*part);
  }
  return parts;
}

}  // namespace vusk::packet
