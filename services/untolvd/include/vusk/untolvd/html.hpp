#pragma once
// The HTML the proxy writes itself: listing pages and the browser shim
// injected into fetched pages. Pure text functions.

#include <string>
#include <string_view>
#include <vector>

namespace vusk::untolvd {

// Replaces & < > " ' by their entities; everything else is copied.
std::string html_escape(std::string_view text);

// A name as a URL path: "%", "?", "#", blanks and control bytes become
// "%XX" (upper-case hexadecimal), the bytes a browser would otherwise read
// as an escape, a query, a fragment or drop; everything else is kept (a
// browser encodes non-ASCII bytes itself).
std::string percent_encode_path(std::string_view text);

// The listing page of `urc`. Empty entries are skipped. Each link is
// "./{entry}" so that an entry holding ":" can never read as a scheme, with
// the bytes a browser would misread percent-encoded (`percent_encode_path`),
// so that following the link requests exactly that name.
std::string list_page(std::string_view urc, const std::vector<std::string>& entries);

struct UrcParts {
  std::string group;
  std::string app;
  std::string location;
};

// Drops a leading "//", then splits at the first two "/"; missing parts are
// empty. "////hash" gives empty group and app and the hash as location.
UrcParts split_urc_parts(std::string_view urc);

// Puts the base element and the shim scripts right after the first "<head"
// tag (found case-insensitively), or wraps them in "<head>...</head>" in
// front of the page when there is none. Invalid UTF-8 in the page becomes
// U+FFFD. `boot_script` is inserted unchanged; every other value is escaped.
std::string inject_shim_html(std::string_view page, const UrcParts& parts,
                             std::string_view boot_script, std::string_view ws_url);

}  // namespace vusk::untolvd
