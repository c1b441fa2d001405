/*
 * Builds the HTML the proxy writes itself, using nothing but string operations. list_page relies
 * on both encoders: each entry is percent-encoded for its href, then HTML-escaped.
 * inject_shim_html takes the group, app and location that split_urc_parts cut from a URC. It
 * places a base element and the scripts into the page's head.
 */
#include "vusk/untolvd/html.hpp"

#include "vusk/common/utf8.hpp"

namespace vusk::untolvd {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, the blank, DEL and the three URL delimiters become %XX, with the high nibble
    // first. For example, a space (0x20) becomes "%20" and "?" (0x3F) becomes "%3F".
    if (byte <= 0x20 || byte == 0x7F || c == '%' || c == '?' || c == '#') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string list_page(std::string_view urc, const std::vector<std::string>& entries) {
  const auto title = html_escape(urc);
  std::string page = "<!doctype html><html><head><title>Index of " + title +
                     "</title></head><body>\n<h1>Index of " + title + "</h1><ul>";
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    const auto e = html_escape(entry);
    // Percent-encoding runs before escaping, so the "%" it adds is never escaped. Escaping then
    // protects quotes and "&" inside the attribute: "a b&c" becomes href "./a%20b&amp;c", and the
    // link text becomes "a b&amp;c".
    page += "\n<li><a href=\"./" + html_escape(percent_encode_path(entry)) + "\">" + e +
            "</a></li>";
  }
  page += "\n</ul></body></html>";
  return page;
}

UrcParts split_urc_parts(std::string_view urc) {
  // With "//g/a/x/y" the result is group "g", app "a", location "x/y". With "////h", dropping "//"
  // leaves "/h", so group and app are empty and the location is "h".
  if (urc.size() >= 2 && urc.substr(0, 2) == "//") urc.remove_prefix(2);
  UrcParts parts;
  const auto first = urc.find('/');
  parts.group = std::string(urc.substr(0, first));
  if (first == std::string_view::npos) return parts;
  const auto rest = urc.substr(first + 1);
  const auto second = rest.find('/');
  parts.app = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) parts.location = std::string(rest.substr(second + 1));
  return parts;
}

std::string inject_shim_html(std::string_view page_bytes, const UrcParts& parts,
                             std::string_view boot_script, std::string_view ws_url) {
  const std::string page = lossy_utf8(page_bytes);
  // The directory is the location up to and including its last "/". So "d/e.html" gives "d/", and
  // a location with no slash gives an empty directory, making the base "/-//g/a/".
  const auto slash = parts.location.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : parts.location.substr(0, slash + 1);
  const auto group = html_escape(parts.group);
  const auto app = html_escape(parts.app);
  // The base href makes the page's relative links resolve back under the proxy's own /-// path for
  // the same group and app.
  std::string snippet = "<base href=\"/-//" + group + "/" + app + "/" + html_escape(directory) +
                        "\"><script data-vusk-group=\"" + group + "\" data-vusk-app=\"" + app +
                        "\" data-vusk-location=\"" + html_escape(parts.location) +
                        "\" data-vusk-ws=\"" + html_escape(ws_url) + "\">\n";
  snippet += boot_script;
  snippet += "\n</script><script src=\"/__vusk/shim-main.js\"></script>";

  // Only ASCII letters change, so the copy has the same length as the page. Offsets found in it
  // are therefore valid in the page.
  std::string lower = page;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto head = lower.find("<head");
  // close is the first ">" after "<head", so the snippet lands after the whole tag, including any
  // attributes it has.
  const auto close = head == std::string::npos ? std::string::npos : lower.find('>', head);
  // With no head tag, or a "<head" that never closes, the snippet is wrapped in its own head
  // element and put before the page.
  if (close == std::string::npos) return "<head>" + snippet + "</head>" + page;
  std::string out;
  out.reserve(page.size() + snippet.size());
  out.append(page, 0, close + 1);
  out += snippet;
  out.append(page, close + 1, std::string::npos);
  return out;
}

}  // namespace vusk::untolvd
