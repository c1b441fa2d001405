/*
 * Creates the actual sockets for planned bind targets, before any async runtime exists.
 * bind_listeners plans each spec through bind_spec and calls bind_target on each target.
 * bind_target dispatches to bind_network (TCP/WebSocket streams, QUIB/UDP datagrams) or bind_unix.
 * bind_unix first runs cleanup_stale_socket on the path. Each BoundListener records the address as
 * read back from the kernel, or the Unix path and working directory. compute_transports and
 * listen_line_value then format the bound list.
 */
#include "socket/bound_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::socket {
namespace {

constexpr int kBacklog = 1024;

// Without context; used when a failure has no target to name.
Unexpected<Error> os_fail(int code) { return Unexpected(Error(os_error_text(code))); }

// The system error `code` as the cause of `context`.
Unexpected<Error> os_fail(int code, std::string context) {
  return Unexpected(Error(os_error_text(code)).add_context(std::move(context)));
}

std::string_view kind_word(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::Tcp: return "TCP";
    case ListenerKind::Ws: return "WebSocket";
    case ListenerKind::Quib: return "QUIB";
    case ListenerKind::Udp: return "UDP";
    case ListenerKind::Unix: return "Unix";
  }
  // Only reached for a value outside the enumerators.
  return "";
}

socklen_t to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
  // Zeroing leaves flow info and scope id at 0 and the IPv4 padding clear. The returned length is
  // that of the family-specific struct, which bind needs.
  std::memset(&out, 0, sizeof out);
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

void from_sockaddr(const sockaddr_storage& in, IpAddress& address, std::uint16_t& port) {
  address = IpAddress{};
  if (in.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&in);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &sa->sin6_addr, 16);
    port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&in);
    std::memcpy(address.bytes.data(), &sa->sin_addr, 4);
    port = ntohs(sa->sin_port);
  }
}

Result<BoundListener> bind_network(const BindTarget& target) {
  // Only TCP and WebSocket are stream sockets; QUIB and UDP are datagram sockets and are never put
  // into listen.
  const bool stream = target.kind == ListenerKind::Tcp || target.kind == ListenerKind::Ws;
  // Built before binding so that the message shows the requested port, e.g. 0, rather than the one
  // assigned.
  const std::string what = fmt::format("failed to bind {} on {}:{}", kind_word(target.kind),
                                       to_string(target.address), target.port);
  // The socket family follows the address, so an IPv6 target makes an IPv6 socket.
  const int family = target.address.v6 ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!fd) return os_fail(errno, what);
  if (stream) {
    // A restarted daemon must not wait for the old connections' TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_storage addr;
  const socklen_t len = to_sockaddr(target.address, target.port, addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return os_fail(errno, what);
  }
  if (stream && ::listen(fd.get(), kBacklog) != 0) return os_fail(errno, what);
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  // Read back so that a requested port 0 is stored as the port the system assigned.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return os_fail(errno);
  }
  BoundListener out;
  out.fd = std::move(fd);
  out.local.kind = target.kind;
  from_sockaddr(local, out.local.address, out.local.port);
  return out;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

Result<BoundListener> bind_unix(const BindTarget& target) {
  VUSK_TRY(cleanup_stale_socket(target.path));
  const std::string what = fmt::format("failed to bind Unix socket {}", target.path);
  sockaddr_un addr{};
  // sun_path was zeroed and needs room for the terminating NUL. For example, a path exactly as
  // long as sun_path fails with ENAMETOOLONG.
  if (target.path.size() >= sizeof addr.sun_path) return os_fail(ENAMETOOLONG, what);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, target.path.data(), target.path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_fail(errno, what);
  // The full struct size is passed; the zero bytes after the path end it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return os_fail(errno, what);
  }
  BoundListener out;
  out.fd = std::move(fd);
  // The path is stored as given; bound_cwd lets a relative path be resolved later.
  out.local = target;
  out.bound_cwd = current_dir();
  return out;
}

}  // namespace

Result<BoundListener> bind_target(const BindTarget& target) {
  if (target.kind == ListenerKind::Unix) return bind_unix(target);
  return bind_network(target);
}

Result<void> cleanup_stale_socket(const std::string& path) {
  struct stat st {};
  // Any lstat failure, a missing path included, leaves nothing to clean. lstat does not follow
  // symlinks, so a symlink is left alone as a non-socket.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return {};
  sockaddr_un addr{};
  // Too long to probe. bind_unix then rejects the same length with ENAMETOOLONG.
  if (path.size() >= sizeof addr.sun_path) return {};  // the bind reports it
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return os_fail(errno);
  // A successful connect means something is still accepting, so the path is not removed.
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return fail("Unix socket {} is active (repo responding)", path);
  }
  const int connect_error = errno;
  // The probe is closed before unlinking, and errno was saved first.
  probe.reset();
  // ECONNREFUSED means a socket file with no listener; it is removed with a notice on standard
  // error.
  if (connect_error == ECONNREFUSED) {
    std::fprintf(stderr, "Removing stale socket: %s\n", path.c_str());
    std::fflush(stderr);
    if (::unlink(path.c_str()) != 0) {
      return os_fail(errno, fmt::format("failed to remove stale socket: {}", path));
    }
    return {};
  }
  // Other connect errors also remove the socket, without a notice.
  if (::unlink(path.c_str()) != 0) {
    return os_fail(errno, fmt::format("failed to remove socket: {}", path));
  }
  return {};
}

Result<std::vector<BoundListener>> bind_listeners(const std::vector<std::string>& specs,
                                                  std::string_view repo_dir) {
  std::vector<BoundListener> out;
  // With no specs the loop runs once, on a placeholder, and plans the defaults through
  // plan_bind_specs.
  for (const std::string& spec : specs.empty() ? std::vector<std::string>{""} : specs) {
    auto targets = specs.empty() ? plan_bind_specs({}, repo_dir) : plan_bind_spec(spec, repo_dir);
    if (!targets) return Unexpected(std::move(targets).error());
    for (const BindTarget& target : *targets) {
      // Returning here drops out; each UniqueFd then closes its socket.
      VUSK_ASSIGN_OR_RETURN(BoundListener bound, bind_target(target));
      out.push_back(std::move(bound));
    }
  }
  return out;
}

std::vector<std::string> compute_transports(const std::vector<BoundListener>& listeners) {
  std::vector<std::string> out;
  for (const BoundListener& l : listeners) {
    switch (l.kind()) {
      // Ports come from the read-back local address, so these show assigned ports.
      case ListenerKind::Tcp: out.push_back(fmt::format("tcp:{}", l.local.port)); break;
      case ListenerKind::Ws: out.push_back(fmt::format("ws:{}", l.local.port)); break;
      case ListenerKind::Quib: out.push_back(fmt::format("quib:{}", l.local.port)); break;
      case ListenerKind::Udp: out.push_back(fmt::format("udp:{}", l.local.port)); break;
      case ListenerKind::Unix: break;
    }
  }
  return out;
}

std::string listen_line_value(const std::vector<BoundListener>& listeners) {
  std::string out;
  for (const BoundListener& l : listeners) {
    if (!out.empty()) out += ',';
    out += l.spec();
  }
  return out;
}

}  // namespace vusk::vuskd::socket
