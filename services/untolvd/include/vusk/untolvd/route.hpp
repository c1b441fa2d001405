#pragma once
// The proxy's URL space: which answer a request target asks for.

#include <string>
#include <string_view>

namespace vusk::untolvd {

enum class RouteKind { Index, Asset, NotFound, BadUrc, Fetch, Listing };

struct Route {
  RouteKind kind = RouteKind::NotFound;
  // The asset name for Asset, the URC (percent-decoded) for Fetch and
  // Listing.
  std::string text;
};

// Drops everything from the first "?", then: "" or "/" is the index; any
// other one-byte target is not found; "/__vusk/{name}" is an asset (name may
// be empty); a target not starting with "/-" is not found; the URC after
// "/-" must start with "//" else it is a bad URC; a URC ending in "/" is a
// listing unless it starts with "////" (a hash address), which is fetched.
// The URC is percent-decoded first, as browsers encode the names they
// follow (non-ASCII bytes, blanks, "?", "%").
Route route_request_path(std::string_view target);

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is.
std::string percent_decode(std::string_view text);

// Content type by the location's extension (text after the last ".",
// ASCII lower-cased); "application/octet-stream" when unknown or absent.
std::string_view guess_content_type(std::string_view location);

}  // namespace vusk::untolvd
