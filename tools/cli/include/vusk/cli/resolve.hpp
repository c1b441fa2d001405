#pragma once
// Where a command's requests go: the endpoint that serves a target.
//
//   --via route / "{via:route}"   a route lookup that must find a route
//   --via <address>               that address (kind address)
//   "{via:repo}"                  the home repository
//   "{via:<address>}"             that address
//   "//..." target                looked up in the route records; the
//                                 home repository when no route applies
//   "h:1", "a.b", "localhost"     the target itself is an address
//
// The effective route of a coordinate: a local app record in the home
// repository wins; the group chain is walked all the same, from the route
// root (or the local group record of u), hop by hop, a local group record
// standing in for the public one; then the public app record of the last
// group. The walk's own errors are reported even when the local app
// record decides.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/cli/cli_error.hpp"
#include "vusk/client/route_records.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/packet/packet.hpp"

namespace vusk::cli {

enum class EndpointKind : std::uint8_t { Home = 0, Route = 1, Address = 2 };

struct Endpoint {
  client::ViaSpec target{client::ViaSpec::Network{}};
  EndpointKind kind = EndpointKind::Home;
  // The key the endpoint's greeting must carry, when the route names one.
  std::optional<std::string> upstream_verification_key;
};

struct ResolvedEndpoint {
  std::string target;  // what the command requests; empty for an address target
  std::optional<std::string> group;
  std::optional<std::string> app;
  Endpoint endpoint;
};

// The effective upstream of a coordinate and the key it must greet with.
struct RouteUpstream {
  std::string upstream;
  std::optional<std::string> verification_key;
};

// What the walk reads from. `home_get` is absent when the home repository
// could not be reached or greeted (then there is no route); it returns
// nothing for any failed GET. `home_key` is the home greeting's Seal-By.
struct RouteSources {
  std::function<std::optional<packet::Packet>(const std::string& address)> home_get;
  std::string home_key;
  client::RouteFetch fetch;
  client::EnvFn env;
};

// Group and app of a coordinate, each absent when empty; none for a hash
// address or a text that is no URC.
struct RouteScope {
  std::optional<std::string> group;
  std::optional<std::string> app;
};
RouteScope route_scope_from_urc(std::string_view text);

// Hop names of a group, outermost first: a.b.c gives c, b.c, a.b.c. The
// label split's error comes back as a plain message.
CliResult<std::vector<std::string>> exact_groups(std::string_view group);

// A routing hint at the end of a target: the via value and the target
// without it (other items kept in braces). Nothing when there is none.
struct RouteHint {
  std::string via;
  std::string target;
};
std::optional<RouteHint> split_route_hint(std::string_view target);

// The upstream text of a route parsed as a target; a text that does not
// parse is a host on port 4777 with scheme auto.
client::ViaSpec upstream_target(std::string_view text);

// The effective route of `address`, or none.
CliResult<std::optional<RouteUpstream>> lookup_route_upstream(std::string_view address,
                                                              const RouteSources& sources);

// Opens the sources for one lookup (a home connection of its own), or
// tells there is no home to read from.
using OpenRouteSources = std::function<CliResult<RouteSources>()>;

CliResult<ResolvedEndpoint> resolve_endpoint_with_via(std::string_view target,
                                                      const std::optional<std::string>& via,
                                                      const client::ViaSpec& home,
                                                      const OpenRouteSources& open);

}  // namespace vusk::cli
