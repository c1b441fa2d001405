#pragma once
// URC: the address text by which requests, listings and exchanges name what
// they want from a repository.
//
//   ////<B|P|S hash>                        one packet by its hash
//   //                                      the root (every group)
//   //group[/]  //group/app[/]              a group, an app
//   //group/app/location[/]                 a location ("/" at the end: a listing)
//   //group/app/location/|/plex[/TAI][/P-hash]
//   //group/app/location/|/seal[/V-key][/TAI][/S-hash]
//
// In a version part any optional piece may be left empty while a later one
// is present ("/|/plex//P.<hash>"). Curly braces are never allowed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vusk/common/result.hpp"
#include "vusk/common/text_formatter.hpp"

namespace vusk::packet {

enum class UrcMethod {
  Hash,   // "////" and a typed hash
  Index,  // a coordinate
};

// A parsed version part. Its texts are views into the text it was parsed
// from; every piece is absent when its segment was missing or empty.
struct CoordinateVersion {
  enum class Kind { Unversioned, Plex, Seal };

  Kind kind = Kind::Unversioned;
  std::optional<std::string_view> key;   // Seal only: "V." verification key
  std::optional<std::string_view> tai;   // a TAI text
  std::optional<std::string_view> hash;  // "P." for Plex, "S." for Seal

  bool operator==(const CoordinateVersion&) const = default;
};

// Splits the text after a coordinate's leading "//" at its first "/|".
struct TargetAndVersion {
  std::string_view target;                 // up to "/|", or all of the text
  std::optional<std::string_view> version; // after "/|", present only when it occurs
};
TargetAndVersion target_and_coordinate_version(std::string_view after_slashes);

// Parses a version text (what follows "/|"). Empty, "/" or anything that
// begins with "//" is Unversioned (in the last case the rest is not read).
// Fails with "Invalid version type (expected |/seal or |/plex) : got {}",
// the key, TAI or hash check's message, or "Unexpected trailing path after
// hash in coordinate version: {}".
Result<CoordinateVersion> try_coordinate_version_from(std::string_view version);

// Group, app and location of a coordinate, the listing "/" removed.
struct GroupAppLoc {
  std::string group;
  std::optional<std::string> app;
  std::optional<std::string> location;  // keeps its inner "/"

  bool operator==(const GroupAppLoc&) const = default;
};

// The same, each empty where absent.
struct UrcParts {
  std::string group;
  std::string app;
  std::string location;

  bool operator==(const UrcParts&) const = default;
};

class URC {
 public:
  // Accepts `text` unchanged, or reports the first rule it breaks:
  //   any "{" or "}"                    "URC cannot contain curly braces"
  //   "////" and a text that is not a B, P or S typed hash: the typed-text check's message
  //   "//" and a bad group, app, location or version part: that check's message
  //   anything else: "URC must specify method: '////<hash>' or '//<coordinate>' (got {})"
  // In the last message the text is shown split after its first two bytes,
  // each piece quoted and escaped, as ("ab", "cdef"); a text shorter than
  // two bytes, or whose byte 2 continues a UTF-8 character, has no such
  // split and shows as None.
  static Result<URC> parse(std::string text);

  const std::string& text() const { return text_; }

  // Diagnostic form: URC("<text>"), the text quoted and escaped.
  std::string debug_string() const;

  UrcMethod method() const;

  // Group and, when present, app and location; nothing for a hash address
  // or the root.
  std::optional<GroupAppLoc> group_app_loc() const;
  UrcParts parts() const;

  // The helpers below hand out views into this URC's text: they stay valid
  // while this URC object lives (a moved-from URC no longer backs them).

  // The text a permission check is made on: all of it, version part
  // included. Nothing for a hash address.
  std::optional<std::string_view> acl_coordinate() const;

  // The text after the leading "//", version part included. Nothing for a
  // hash address. A version part beginning "//" is not read by the parser,
  // so this text may hold anything but braces there: build file paths only
  // from checked segments, never from this text as it stands.
  std::optional<std::string_view> fs_index_path() const;

  // True when the version part names a TAI but no hash (for a Seal also a
  // key): a listing of the hashes at one TAI.
  bool is_terminal_hash_listing() const;

  // The parsed version part; nothing for a hash address or a text without "/|".
  std::optional<CoordinateVersion> meta() const;

  // The text after its first two bytes (four for a hash address), split at
  // "/", up to the first empty part or the first part that is exactly "|".
  // "//g/a/l/" and "//g/a/l/|/plex/" both give g, a, l; a hash address
  // gives its hash.
  std::vector<std::string_view> target_parts() const;

  friend bool operator==(const URC& a, const URC& b) { return a.text_ == b.text_; }

 private:
  explicit URC(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace vusk::packet

// A URC is displayed as its text.
template <>
struct fmt::formatter<vusk::packet::URC> : vusk::TextFormatter {
  auto format(const vusk::packet::URC& urc, fmt::format_context& ctx) const {
    return write(urc.text(), ctx);
  }
};
