// Fuzzes URC::parse. A refused text must be refused for a reason it shows;
// an accepted one must come apart consistently through every accessor and
// parse again to the same URC.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vusk/packet/tai.hpp"
#include "vusk/packet/urc.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::packet;

// Compares addresses, not contents. It is true only when part's bytes lie within text's buffer, so
// accessor views must point into the URC's own text.
bool inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

// Only two refusals are pinned to a message. Any brace gives the brace message, which is checked
// first. A brace-free text not starting with // must name the missing method. Other refusals only
// need some message.
void check_refusal(std::string_view text, const std::string& message) {
  FUZZ_CHECK(!message.empty());
  if (text.find_first_of("{}") != std::string_view::npos) {
    FUZZ_CHECK(message == "URC cannot contain curly braces");
  } else if (!text.starts_with("//")) {
    FUZZ_CHECK(message.starts_with("URC must specify method: "));
  }
}

// Every piece present must be non-empty and lie inside text. Only a Seal version may carry a key,
// and an Unversioned one has no TAI or hash. A hash is 48 characters long, starting with P for
// Plex and S for any other kind.
void check_version(const CoordinateVersion& version, std::string_view text) {
  for (const auto& piece : {version.key, version.tai, version.hash}) {
    if (piece) FUZZ_CHECK(!piece->empty() && inside(*piece, text));
  }
  if (version.kind != CoordinateVersion::Kind::Seal) FUZZ_CHECK(!version.key);
  if (version.kind == CoordinateVersion::Kind::Unversioned) FUZZ_CHECK(!version.tai && !version.hash);
  if (version.tai) FUZZ_CHECK(version.tai->size() == Tai::kLength);
  if (version.key) FUZZ_CHECK(version.key->size() == 48 && (*version.key)[0] == 'V');
  if (version.hash) {
    const char letter = version.kind == CoordinateVersion::Kind::Plex ? 'P' : 'S';
    FUZZ_CHECK(version.hash->size() == 48 && (*version.hash)[0] == letter);
  }
}

void check_accepted(const URC& urc, std::string_view input) {
  const std::string_view text = urc.text();
  FUZZ_CHECK(text == input);
  FUZZ_CHECK(text.find_first_of("{}") == std::string_view::npos);
  FUZZ_CHECK(text.starts_with("//"));
  FUZZ_CHECK(fmt::format("{}", urc) == text);
  FUZZ_CHECK(urc.debug_string().starts_with("URC(\""));

  const auto gal = urc.group_app_loc();
  const auto parts = urc.parts();
  const auto target = urc.target_parts();
  const auto meta = urc.meta();
  for (const auto part : target) {
    FUZZ_CHECK(!part.empty() && part != "|" && part.find('/') == std::string_view::npos);
    FUZZ_CHECK(inside(part, text));
  }

  // A hash URC is 52 characters: a four-character prefix, then its single 48-character target. It
  // has no group, parts, version, ACL coordinate or index path.
  if (urc.method() == UrcMethod::Hash) {
    FUZZ_CHECK(text.size() == 52);
    FUZZ_CHECK(!gal && parts == UrcParts{} && !meta);
    FUZZ_CHECK(!urc.acl_coordinate() && !urc.fs_index_path());
    FUZZ_CHECK(!urc.is_terminal_hash_listing());
    FUZZ_CHECK(target.size() == 1 && target[0] == text.substr(4));
  } else {
    // Any other method uses the whole text as its ACL coordinate and the text after the leading //
    // as its index path.
    FUZZ_CHECK(urc.acl_coordinate() == text);
    FUZZ_CHECK(urc.fs_index_path() == text.substr(2));
    const auto split = target_and_coordinate_version(text.substr(2));
    // A URC exists only with a version part that parses.
    FUZZ_CHECK(meta.has_value() == split.version.has_value());
    if (meta) check_version(*meta, text);
    // A terminal listing has a TAI but no hash, and is either Plex or a Seal that carries a key.
    const bool terminal =
        meta && meta->tai && !meta->hash &&
        (meta->kind == CoordinateVersion::Kind::Plex ||
         (meta->kind == CoordinateVersion::Kind::Seal && meta->key));
    FUZZ_CHECK(urc.is_terminal_hash_listing() == terminal);

    // The target parts spell out group, app and location.
    FUZZ_CHECK(gal.has_value() == !target.empty());
    // The target parts joined with / must spell group, app and location in that order; a location
    // present without an app fails.
    std::string joined;
    for (const auto part : target) joined += (joined.empty() ? "" : "/") + std::string(part);
    std::string spelled;
    if (gal) {
      spelled = gal->group;
      FUZZ_CHECK(!gal->group.empty() && parts.group == gal->group);
      FUZZ_CHECK(parts.app == gal->app.value_or("") && parts.location == gal->location.value_or(""));
      if (gal->app) spelled += "/" + *gal->app;
      if (gal->location) {
        FUZZ_CHECK(gal->app.has_value());
        spelled += "/" + *gal->location;
      }
    } else {
      FUZZ_CHECK(parts == UrcParts{});
    }
    FUZZ_CHECK(joined == spelled);
  }

  // A fresh string copy is parsed, so equality is checked against a URC built from other storage.
  auto again = URC::parse(std::string(text));
  FUZZ_CHECK(again && *again == urc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto urc = URC::parse(input);
  if (!urc) {
    check_refusal(input, urc.error().message());
    return 0;
  }
  // Move first, so the accessors run on a URC that did not parse the text.
  const URC moved = std::move(urc).value();
  check_accepted(moved, input);
  return 0;
}
