#pragma once
// Identity: on whose behalf a repository operation runs.
//
//   Internal    the repository itself; passes every permission check
//   Ring1       a member of a named ring1; `ring1_exists` is set only once
//               authentication found that ring1's setup loaded
//   Ring2       a group member, by the verification key that signed
//   Ring2Guest  a signer who addressed a group but is not among its members
//
// An identity owns its texts; copies are deep.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "vusk/common/result.hpp"
#include "vusk/common/text_formatter.hpp"

namespace vusk::vuskd::acl {

struct Internal {
  bool operator==(const Internal&) const = default;
};

struct Ring1 {
  std::string ring1_name;
  bool ring1_exists = false;
  bool operator==(const Ring1&) const = default;
};

struct Ring2 {
  std::string group_name;
  std::string verification_key;  // "V.<b64a>.H3", as it stood in Seal-By
  bool operator==(const Ring2&) const = default;
};

struct Ring2Guest {
  std::string group_name;
  std::string verification_key;
  bool operator==(const Ring2Guest&) const = default;
};

class Identity {
 public:
  using Kind = std::variant<Internal, Ring1, Ring2, Ring2Guest>;

  Identity() = default;  // Internal
  Identity(Kind kind) : kind_(std::move(kind)) {}
  Identity(Internal v) : kind_(v) {}
  Identity(Ring1 v) : kind_(std::move(v)) {}
  Identity(Ring2 v) : kind_(std::move(v)) {}
  Identity(Ring2Guest v) : kind_(std::move(v)) {}

  // Parses "<token>/<ring1-name>" into a Ring1 identity that is not yet
  // known. The token may be empty and is dropped. Fails with "identity too
  // long (max 128 bytes)", "Missing <token>/<ring1-name>", "too many parts
  // in identity", or the group-name rule's message for the field
  // "ring1_name".
  static Result<Identity> parse(std::string_view text);

  // Short name for audit lines: "<internal>", "@<ring1>", "#<group>",
  // "guest#<group>".
  std::string name() const;

  // Form for log lines: "<internal>", "ring1/<ring1>", "ring2/<group>" (no
  // key), "guest/<group>/<key>".
  std::string display() const;

  // Alternative and fields by name, e.g. Ring1 { ring1_name: "x", ring1_exists: false }.
  std::string debug() const;

  Identity clone() const { return *this; }

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind_);
  }

  bool is_internal() const { return get_if<Internal>() != nullptr; }

  bool operator==(const Identity&) const = default;

 private:
  Kind kind_;
};

}  // namespace vusk::vuskd::acl

// An identity formats as its display form.
template <>
struct fmt::formatter<vusk::vuskd::acl::Identity> : vusk::TextFormatter {
  auto format(const vusk::vuskd::acl::Identity& identity, fmt::format_context& ctx) const {
    return write(identity.display(), ctx);
  }
};
