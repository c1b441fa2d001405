/*
 * Decides where a command's target is sent: an explicit --via, a "{via:...}" hint in the target, a
 * route found for a "//group/app/..." coordinate, or a plain host address. Route lookup first
 * reads the home repository's own route records. For public names it then walks group records hop
 * by hop from the root upstream, fetching and verifying each one through the RouteSources
 * callbacks. Route sources are opened only inside lookup_route, so targets that need no route
 * lookup never open them. The result pairs the target text with its group and app and an Endpoint
 * tagged Home, Route or Address.
 */
#include "vusk/cli/resolve.hpp"

#include <fmt/format.h>

#include "vusk/common/debug_text.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::cli {
namespace {

// The first value of `name` among a record's headers after the seal
// headers, stopping at a nested packet's mark line.
std::optional<std::string> record_header(const packet::Packet& record, std::string_view name) {
  for (const auto& pair : record.unpack().custom_headers()) {
    if (pair.name == name) return std::string(pair.value);
  }
  return std::nullopt;
}

// Turns a via parse failure into a plain CLI error carrying the parser's message.
CliResult<client::ViaSpec> parse_target(std::string_view text) {
  auto spec = client::parse_via(text);
  if (!spec) return plain_fail(spec.error().to_string());
  return std::move(spec).value();
}

// A home-repository route record for a group: the key that later hops' records are checked
// against, and where to fetch them.
struct LocalGroup {
  std::string authority_key;
  client::ViaSpec upstream{client::ViaSpec::Network{}};
};

CliResult<std::optional<LocalGroup>> local_group_route(const RouteSources& s,
                                                       std::string_view group) {
  // The record is read under the home key's seal, e.g. group "g" with home key K is read from
  // "//repo/route/group/g/|/seal/K". No record means no local route (an empty optional). A record
  // lacking Upstream or Route-Authority-Key is an error, not a miss.
  const std::string address = fmt::format("//repo/route/group/{}/|/seal/{}", group, s.home_key);
  auto record = s.home_get(address);
  if (!record) return std::optional<LocalGroup>();
  auto upstream = record_header(*record, "Upstream");
  if (!upstream) {
    return plain_fail(fmt::format("local route group record missing Upstream: {}", address));
  }
  auto key = record_header(*record, "Route-Authority-Key");
  if (!key) {
    return plain_fail(
        fmt::format("local route group record missing Route-Authority-Key: {}", address));
  }
  // The Upstream text goes through upstream_target, so a value that does not parse as a via still
  // yields a network target.
  return std::optional<LocalGroup>(LocalGroup{std::move(*key), upstream_target(*upstream)});
}

// Both fields are optional: unlike a group record, an app record with missing headers is not an
// error.
struct LocalApp {
  std::optional<std::string> upstream;
  std::optional<std::string> verification_key;
};

std::optional<LocalApp> local_app_route(const RouteSources& s, std::string_view group,
                                        std::string_view app) {
  auto record =
      s.home_get(fmt::format("//repo/route/app/{}/{}/|/seal/{}", group, app, s.home_key));
  if (!record) return std::nullopt;
  return LocalApp{record_header(*record, "Upstream"),
                  record_header(*record, "Upstream-Verification-Key")};
}

// A coordinate with options in braces at its end ("//g/a/x{mode:y}") is
// looked up by the coordinate before them: addresses hold no braces.
std::string without_brace_tail(std::string_view text) {
  const auto open = text.find('{');
  // Cuts only when the text ends with '}': "//g/a/x{mode:y}" becomes "//g/a/x", while "//g/a/{x"
  // is kept whole.
  if (open != std::string_view::npos && text.ends_with('}')) return std::string(text.substr(0, open));
  return std::string(text);
}

}  // namespace

// Anything that is not an index-method URC gives an empty scope. Group and app are set only when
// non-empty, so callers can test scope.group to know whether a coordinate names a group.
RouteScope route_scope_from_urc(std::string_view text) {
  auto urc = packet::URC::parse(without_brace_tail(text));
  if (!urc || urc->method() != packet::UrcMethod::Index) return {};
  packet::UrcParts parts = urc->parts();
  RouteScope scope;
  if (!parts.group.empty()) scope.group = std::move(parts.group);
  if (!parts.app.empty()) scope.app = std::move(parts.app);
  return scope;
}

// Builds each hop's full name by putting the next label in front of the previous hop. Labels x, y,
// z give "x", "y.x", "z.y.x". The label order is the order split_group_labels returns.
CliResult<std::vector<std::string>> exact_groups(std::string_view group) {
  auto labels = client::split_group_labels(group);
  if (!labels) return plain_fail(labels.error().message());
  std::vector<std::string> hops;
  for (const auto& label : *labels) {
    hops.push_back(hops.empty() ? label : fmt::format("{}.{}", label, hops.back()));
  }
  return hops;
}

std::optional<RouteHint> split_route_hint(std::string_view target) {
  const auto open = target.find('{');
  if (open == std::string_view::npos || !target.ends_with('}') || open == target.size() - 1) {
    return std::nullopt;
  }
  const std::string_view inner = target.substr(open + 1, target.size() - open - 2);
  std::optional<std::string> via;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  for (;;) {
    const auto comma = inner.find(',', start);
    const std::string_view item =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An item that is just "via:" with nothing after it is kept as an ordinary option. If several
    // via items appear, the last one wins.
    if (item.size() > 4 && item.starts_with("via:")) {
      via = std::string(item.substr(4));
    } else {
      kept.push_back(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Example: "//g/a/p{mode:y,via:repo}" gives via "repo" and target "//g/a/p{mode:y}".
  // "//g/a/p{via:h}" gives target "//g/a/p" with no braces left. Without a via item, no hint is
  // returned.
  if (!via) return std::nullopt;
  RouteHint hint{*via, std::string(target.substr(0, open))};
  if (!kept.empty()) {
    hint.target += '{';
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i != 0) hint.target += ',';
      hint.target += kept[i];
    }
    hint.target += '}';
  }
  return hint;
}

client::ViaSpec upstream_target(std::string_view text) {
  auto spec = client::parse_via(text);
  if (spec) return std::move(spec).value();
  // Text that does not parse as a via becomes a Network spec with that text, the fixed value 4777
  // and ViaScheme::Auto.
  return client::ViaSpec{client::ViaSpec::Network{std::string(text), 4777, client::ViaScheme::Auto}};
}

CliResult<std::optional<RouteUpstream>> lookup_route_upstream(std::string_view address,
                                                              const RouteSources& s) {
  auto urc = packet::URC::parse(without_brace_tail(address));
  if (!urc) return cli_fail(CliError::input(fmt::format("invalid URC: {}", urc.error().full())));
  if (urc->method() != packet::UrcMethod::Index) return std::optional<RouteUpstream>();
  const packet::UrcParts parts = urc->parts();
  const std::string& group = parts.group;
  const std::string& app = parts.app;
  // Only index-method coordinates with both a group and an app can have a route. Other targets, or
  // sources without home_get, give no route rather than an error.
  if (group.empty() || app.empty() || !s.home_get) return std::optional<RouteUpstream>();

  const std::optional<LocalApp> local_app = local_app_route(s, group, app);
  const bool is_public = client::is_public_name(group, app);

  std::optional<client::ViaSpec> upstream;
  std::optional<std::string> authority;
  // The root group "u" sets the starting upstream and authority. A local record for it wins.
  // Otherwise, for public names only, the root configuration is loaded from the environment. A
  // private name without a local root record starts with neither.
  VUSK_ASSIGN_OR_RETURN(const auto root_local, local_group_route(s, "u"));
  std::optional<client::RouteRootConfig> root;
  if (root_local) {
    upstream = root_local->upstream;
    authority = root_local->authority_key;
  } else if (is_public) {
    auto loaded = client::RouteRootConfig::load(s.env);
    if (!loaded) return plain_fail(loaded.error().message());
    root = *loaded;
    upstream = root->server;
    authority = root->verification_key;
  }

  // Walks the hops in exact_groups order. A local record for a hop always takes over and becomes
  // `last`. Otherwise, for a public name with a known upstream and authority, the hop's record is
  // fetched from the current upstream and checked against the current authority. The first miss or
  // failed check stops the walk, leaving the deepest hop reached in `last`.
  std::string parent = "u";
  std::optional<client::GroupRouteRecord> last;
  VUSK_ASSIGN_OR_RETURN(const std::vector<std::string> hops, exact_groups(group));
  for (const auto& hop : hops) {
    VUSK_ASSIGN_OR_RETURN(const auto local, local_group_route(s, hop));
    if (local) {
      upstream = local->upstream;
      authority = local->authority_key;
      parent = hop;
      client::GroupRouteRecord made;
      made.group = hop;
      made.route_authority_key = local->authority_key;
      made.upstream = local->upstream;
      last = std::move(made);
      continue;
    }
    if (!upstream || !is_public || !authority) break;
    // Asks for the hop's own label under its parent. Hop "z.y.x" with parent "y.x" strips ".y.x"
    // to give "z". Trailing dots are dropped as well.
    std::string label = hop;
    const std::string suffix = "." + parent;
    if (label.ends_with(suffix)) label.resize(label.size() - suffix.size());
    while (label.ends_with('.')) label.pop_back();
    auto fetched = s.fetch(*upstream, fmt::format("//{}/route/group/{}", parent, label));
    if (!fetched) break;
    auto record = client::parse_group_record(*fetched, *authority, parent, label);
    if (!record) break;
    upstream = record->upstream;
    authority = record->route_authority_key;
    // The record's group becomes the parent, whose name is stripped from the next hop.
    parent = record->group;
    last = std::move(record).value();
  }

  // App records are fetched only for public names. They come from the deepest group's upstream and
  // are checked with that group's route authority key. For the root group "u" without a group
  // record, they come straight from the root server with the root verification key, which is
  // loaded here if it was not loaded before.
  std::optional<client::AppRouteRecord> public_app;
  if (is_public) {
    if (upstream && last) {
      auto fetched = s.fetch(*upstream, fmt::format("//{}/route/app/{}", group, app));
      if (fetched) {
        auto record =
            client::parse_app_record(*fetched, {last->route_authority_key}, group, app);
        if (record) public_app = std::move(record).value();
      }
    } else if (group == "u") {
      if (!root) {
        auto loaded = client::RouteRootConfig::load(s.env);
        if (!loaded) return plain_fail(loaded.error().message());
        root = *loaded;
      }
      auto fetched = s.fetch(root->server, fmt::format("//u/route/app/{}", app));
      if (fetched) {
        auto record = client::parse_app_record(*fetched, {root->verification_key}, "u", app);
        if (record) public_app = std::move(record).value();
      }
    }
  }

  // Order of precedence: a local app record's Upstream comes first. Next is the public app
  // record's upstream, with its own verification key or else the group's. Last is the deepest
  // group's upstream, with the app record's key if any or else the group's. If nothing is found,
  // the result is an empty optional.
  if (local_app && local_app->upstream) {
    return std::optional<RouteUpstream>(
        RouteUpstream{*local_app->upstream, local_app->verification_key});
  }
  if (public_app && public_app->upstream) {
    auto key = public_app->upstream_verification_key;
    if (!key && last) key = last->upstream_verification_key;
    return std::optional<RouteUpstream>(RouteUpstream{client::to_string(*public_app->upstream), key});
  }
  if (last) {
    auto key = public_app ? public_app->upstream_verification_key : std::nullopt;
    if (!key) key = last->upstream_verification_key;
    return std::optional<RouteUpstream>(RouteUpstream{client::to_string(last->upstream), key});
  }
  return std::optional<RouteUpstream>();
}

namespace {

CliResult<std::optional<Endpoint>> lookup_route(std::string_view address,
                                                const OpenRouteSources& open) {
  // Opening the sources can fail, and that error is returned like a lookup error.
  VUSK_ASSIGN_OR_RETURN(const RouteSources sources, open());
  VUSK_ASSIGN_OR_RETURN(const auto found, lookup_route_upstream(address, sources));
  if (!found) return std::optional<Endpoint>();
  return std::optional<Endpoint>(
      Endpoint{upstream_target(found->upstream), EndpointKind::Route, found->verification_key});
}

// Used when routing is demanded. A target without a group fails with the caller's message, and a
// lookup that finds nothing is an error instead of falling back to home.
CliResult<ResolvedEndpoint> forced_route(std::string_view target, const OpenRouteSources& open,
                                         std::string_view no_group_message) {
  const RouteScope scope = route_scope_from_urc(target);
  if (!scope.group) return plain_fail(std::string(no_group_message));
  VUSK_ASSIGN_OR_RETURN(const auto endpoint, lookup_route(target, open));
  if (!endpoint) return plain_fail("no route configured for target coordinate");
  return ResolvedEndpoint{std::string(target), scope.group, scope.app, *endpoint};
}

}  // namespace

CliResult<ResolvedEndpoint> resolve_endpoint_with_via(std::string_view target,
                                                      const std::optional<std::string>& via,
                                                      const client::ViaSpec& home,
                                                      const OpenRouteSources& open) {
  // A --via other than "route" is parsed as an address and overrides everything. A "{via:...}"
  // hint in the target is then left in the target text untouched.
  if (via && *via == "route") {
    return forced_route(target, open, "--via route requires coordinate target with group");
  }
  if (via) {
    VUSK_ASSIGN_OR_RETURN(client::ViaSpec spec, parse_target(*via));
    const RouteScope scope = route_scope_from_urc(target);
    return ResolvedEndpoint{std::string(target), scope.group, scope.app,
                            Endpoint{std::move(spec), EndpointKind::Address, std::nullopt}};
  }
  // For a hint, "repo" means the home endpoint with no group or app, and "route" forces a lookup.
  // Any other value is parsed as an address, and the stripped target is kept.
  if (auto hint = split_route_hint(target)) {
    if (hint->via == "repo") {
      return ResolvedEndpoint{hint->target, std::nullopt, std::nullopt,
                              Endpoint{home, EndpointKind::Home, std::nullopt}};
    }
    if (hint->via == "route") {
      return forced_route(hint->target, open, "{via:route} requires coordinate target with group");
    }
    VUSK_ASSIGN_OR_RETURN(client::ViaSpec spec, parse_target(hint->via));
    const RouteScope scope = route_scope_from_urc(hint->target);
    return ResolvedEndpoint{hint->target, scope.group, scope.app,
                            Endpoint{std::move(spec), EndpointKind::Address, std::nullopt}};
  }
  // A coordinate without a hint tries a route and falls back to the home endpoint when none is
  // found. Errors from the lookup still propagate.
  if (target.starts_with("//")) {
    const RouteScope scope = route_scope_from_urc(target);
    VUSK_ASSIGN_OR_RETURN(const auto endpoint, lookup_route(target, open));
    return ResolvedEndpoint{std::string(target), scope.group, scope.app,
                            endpoint ? *endpoint : Endpoint{home, EndpointKind::Home, std::nullopt}};
  }
  // Text containing a dot or colon, or equal to "localhost", is taken as a host address with an
  // empty target, e.g. "host.example". Anything else is rejected.
  if (target.find('.') != std::string_view::npos || target.find(':') != std::string_view::npos ||
      target == "localhost") {
    VUSK_ASSIGN_OR_RETURN(client::ViaSpec spec, parse_target(target));
    return ResolvedEndpoint{"", std::nullopt, std::nullopt,
                            Endpoint{std::move(spec), EndpointKind::Address, std::nullopt}};
  }
  return plain_fail(fmt::format("invalid target: {} (expected //group/app/path or use --via)",
                                debug_quoted(target)));
}

}  // namespace vusk::cli
