/*
 * Builds and renders acl::Identity values, a variant over Internal, Ring1, Ring2 and Ring2Guest.
 * parse reads "<token>/<ring1-name>" text into a Ring1 that is not yet marked as existing. name,
 * display and debug each visit the variant with an Overloaded set of lambdas, giving a short tag,
 * a typed path and a field dump.
 */
#include "vusk/vuskd/acl/identity.hpp"

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/packet/name_rules.hpp"

namespace vusk::vuskd::acl {
namespace {

constexpr std::size_t kMaxIdentityText = 128;

// Merges the lambdas into one callable with an operator() for each alternative, so std::visit
// picks the lambda by type; the deduction guide below lets it be built without naming the lambda
// types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<Identity> Identity::parse(std::string_view text) {
  // The limit covers the whole text, the token included.
  if (text.size() > kMaxIdentityText) return fail("identity too long (max 128 bytes)");
  // Only the first slash splits; the token before it is not examined here and may even be empty.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("Missing <token>/<ring1-name>");
  const std::string_view ring1_name = text.substr(slash + 1);
  // ring1_name is everything after the first slash, so "t/a/b" fails here, before
  // validate_group_app sees it.
  if (ring1_name.find('/') != std::string_view::npos) return fail("too many parts in identity");
  VUSK_TRY(packet::validate_group_app(ring1_name, "ring1_name"));
  // ring1_exists starts false, because parsing shows only the form of the name and not that a
  // setup for it exists.
  return Identity(Ring1{std::string(ring1_name), false});
}

std::string Identity::name() const {
  // For example, a Ring1 named "ops" gives "@ops" and a Ring2 for group "g" gives "#g"; the
  // verification key never appears here.
  return std::visit(Overloaded{
                        [](const Internal&) { return std::string("<internal>"); },
                        [](const Ring1& r) { return "@" + r.ring1_name; },
                        [](const Ring2& r) { return "#" + r.group_name; },
                        [](const Ring2Guest& r) { return "guest#" + r.group_name; },
                    },
                    kind_);
}

std::string Identity::display() const {
  return std::visit(
      Overloaded{
          [](const Internal&) { return std::string("<internal>"); },
          [](const Ring1& r) { return "ring1/" + r.ring1_name; },
          [](const Ring2& r) { return "ring2/" + r.group_name; },
          [](const Ring2Guest& r) { return "guest/" + r.group_name + "/" + r.verification_key; },
      },
      kind_);
}

std::string Identity::debug() const {
  return std::visit(
      Overloaded{
          [](const Internal&) { return std::string("Internal"); },
          [](const Ring1& r) {
            // Doubled braces are fmt's escape and print as single literal braces.
            return fmt::format("Ring1 {{ ring1_name: \"{}\", ring1_exists: {} }}", r.ring1_name,
                               r.ring1_exists);
          },
          [](const Ring2& r) {
            return fmt::format("Ring2 {{ group_name: \"{}\", verification_key: \"{}\" }}",
                               r.group_name, r.verification_key);
          },
          [](const Ring2Guest& r) {
            return fmt::format("Ring2Guest {{ group_name: \"{}\", verification_key: \"{}\" }}",
                               r.group_name, r.verification_key);
          },
      },
      kind_);
}

}  // namespace vusk::vuskd::acl
