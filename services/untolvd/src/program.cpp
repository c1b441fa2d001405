/*
 * Runs the proxy process. run_service_cli handles --help, parses options, reads the head timeout
 * from the environment and, with --shim, loads the JS assets. It then runs run_server on a
 * single-threaded io_context. run_server resolves and binds the listen address, prints the
 * readiness line, and accepts connections without end. Each accepted socket gets a detached
 * handle_connection coroutine. All connections share one read-only ServerState through a
 * shared_ptr.
 */
#include "vusk/untolvd/program.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/seconds_setting.hpp"
#include "vusk/untolvd/bind.hpp"
#include "vusk/untolvd/request.hpp"
#include "vusk/untolvd/socket_error.hpp"

namespace vusk::untolvd {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// Printed for --help and after every usage error.
constexpr std::string_view kUsage =
    "Usage: untolvd [OPTIONS]\n"
    "\n"
    "HTTP-to-VUSK proxy. Serves VUSK content to regular browsers.\n"
    "\n"
    "Options:\n"
    "  --home <addr>      vuskd address (default: localhost:4777)\n"
    "  --bind <addr>      listen address (default: 127.0.0.1:8080)\n"
    "  --shim             enable browser JS shim injection\n"
    "  --ws-url <url>     vuskd WebSocket URL for shim proxy\n"
    "\n"
    "URL format: http://<host>:<port>/-//<group>/<app>/<location>";

// With --shim, each of these files must be present in the JS directory, or startup fails. The
// names are also the keys served under /__vusk/.
constexpr std::array<const char*, 5> kAssetNames = {"shim-boot.js", "shim-main.js", "vusk-client.js",
                                                     "vusk-wasm.js", "vsb3-wasm.js"};

// Defaults apply when an option is absent. The bind defaults match parse_bind's host for a bare
// port.
struct Args {
  std::string home = "localhost:4777";
  std::string bind_host = "127.0.0.1";
  std::uint16_t bind_port = 8080;
  std::optional<std::string> ws_url;
  bool shim = false;
  // A connection whose request head is not complete within this is closed.
  // Set from the environment: the command line has no option for it.
  std::chrono::milliseconds head_timeout{30000};
};

// Options are read from index 1, which skips the program name. A repeated option overrides the
// earlier one. Any positional argument is an "unknown option" error. The --bind value is checked
// here, so a bad port stops startup.
Result<Args> parse_args(const std::vector<std::string>& args) {
  Args out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // Takes the next argument and advances i past it, so the loop never reads a value as an
    // option. For example, a trailing "--home" fails with "--home requires a value".
    const auto value = [&](const char* missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return fail("{}", missing);
      return args[++i];
    };
    if (a == "--home") {
      VUSK_ASSIGN_OR_RETURN(out.home, value("--home requires a value"));
    } else if (a == "--bind") {
      VUSK_ASSIGN_OR_RETURN(auto text, value("--bind requires a value"));
      VUSK_ASSIGN_OR_RETURN(auto bind, parse_bind(text));
      out.bind_host = std::move(bind.host);
      out.bind_port = bind.port;
    } else if (a == "--shim") {
      out.shim = true;
    } else if (a == "--ws-url") {
      VUSK_ASSIGN_OR_RETURN(out.ws_url, value("--ws-url requires a value"));
    } else {
      return fail("unknown option: {}", a);
    }
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + paths[i] + "\"";
  }
  return out + "]";
}

Result<std::map<std::string, std::string>> load_shim_assets() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // holder is the executable's directory, or "." when /proc/self/exe cannot be read.
  const fs::path holder = ec || !exe.has_parent_path() ? fs::path(".") : exe.parent_path();
  fs::path third = holder;
  // Climbs two levels from holder, so "/opt/x/build/bin" gives "/opt/x". If it reaches "." or the
  // root first, it falls back to ".".
  for (int up = 0; up < 2; ++up) {
    if (third == "." || !third.has_parent_path() || third.parent_path() == third) {
      third = ".";
      break;
    }
    third = third.parent_path();
  }
  // Order matters: the first candidate that exists as a directory is used. The second is relative
  // to the executable's directory.
  const std::vector<std::string> candidates = {(third / "js").string(),
                                               (holder / "../lib/js").string()};
  std::optional<fs::path> dir;
  for (const auto& c : candidates)
    if (fs::is_directory(c, ec)) {
      dir = c;
      break;
    }
  // The message quotes every path tried, in order, as built by quoted_list.
  if (!dir) return fail("no JS directory found; tried {}", quoted_list(candidates));
  std::map<std::string, std::string> assets;
  for (const char* name : kAssetNames) {
    const auto path = (*dir / name).string();
    if (!fs::is_regular_file(path, ec)) return fail("shim asset missing: {}", path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) return fail("read {}: {}", path, std::strerror(errno));
    // Stored under the bare file name, which is the name a request to /__vusk/{name} looks up.
    assets.emplace(name, std::move(content).str());
  }
  return assets;
}

// True once a blank line appears anywhere in the bytes read so far. Whether the head is well
// formed is left to the parser.
bool head_complete(std::string_view filled) {
  return filled.size() > 3 && filled.find("\r\n\r\n") != std::string_view::npos;
}

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const ServerState> state,
                                        std::chrono::milliseconds head_timeout) {
  // Ends the read of a head that does not complete in time, so that an
  // idle peer cannot hold its descriptor for good. Destroyed before the
  // socket; its handler then sees operation_aborted and touches nothing.
  bool head_done = false;
  // Started once per connection, so the whole head must arrive within head_timeout, not each read
  // on its own.
  asio::steady_timer deadline(socket.get_executor(), head_timeout);
  deadline.async_wait([&socket, &head_done](const asio::error_code& ec) {
    // The head_done check matters when the timer has already expired and its handler is queued:
    // cancel cannot stop it then. The flag keeps it from closing the socket during the write.
    if (ec || head_done) return;
    asio::error_code ignored;
    socket.close(ignored);
  });
  // Starts at 8 KiB and grows by 4 KiB only when full. filled counts the valid bytes.
  std::string buffer(8192, '\0');
  std::size_t filled = 0;
  Response response;
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled),
        asio::redirect_error(asio::use_awaitable, ec));
    // A read error, including the close made by the deadline, or end of stream ends the connection
    // without any answer.
    if (ec || n == 0) co_return;
    filled += n;
    const std::string_view bytes(buffer.data(), filled);
    // Bytes after the blank line are never read as a body. Only the head is used.
    if (head_complete(bytes)) {
      auto request = parse_http_request(bytes);
      if (request) response = handle_request(request->first, *state);
      else response.head = bad_request_response();
      break;
    }
    // Growth by 4 KiB from 8192 reaches 65536 after 14 resizes. At that size an unfinished head
    // gets 400 rather than growing further.
    if (filled >= kMaxHeadBytes) {
      response.head = bad_request_response();
      break;
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() + 4096, '\0');
  }
  // Set before the cancel so that an already-queued deadline handler returns without touching the
  // socket.
  head_done = true;
  deadline.cancel();
  // Head and body in one gathered write; the body is not copied behind the head.
  const std::array<asio::const_buffer, 2> parts = {
      asio::buffer(response.head), asio::buffer(response.body.data(), response.body.size())};
  asio::error_code ec;
  // The write's error is not acted on. The socket closes when the coroutine ends, which matches
  // the Connection: close header.
  co_await asio::async_write(socket, parts, asio::redirect_error(asio::use_awaitable, ec));
}

// Returns only if startup fails. Once listening, the accept loop never ends.
asio::awaitable<Result<void>> run_server(Args args, std::map<std::string, std::string> assets) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto address = fmt::format("{}:{}", args.bind_host, args.bind_port);
  asio::error_code rec;
  auto results = co_await resolver.async_resolve(args.bind_host, std::to_string(args.bind_port),
                                                 asio::redirect_error(asio::use_awaitable, rec));
  if (rec) co_return fail("bind {}: {}", address, socket_error_text(rec));
  if (results.empty()) co_return fail("bind {}: could not resolve to any address", address);
  tcp::acceptor acceptor(executor);
  asio::error_code last;
  bool bound = false;
  // Tries the resolved addresses in order, and the first that opens, binds and listens is used. A
  // fresh acceptor for each attempt closes any half-set-up one. The last error is kept for the
  // message.
  for (const auto& entry : results) {
    acceptor = tcp::acceptor(executor);
    asio::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last = ec;
  }
  if (!bound) co_return fail("bind {}: {}", address, socket_error_text(last));
  asio::error_code ec;
  // Reads back the bound endpoint, so a requested port 0 is shown as the port actually assigned.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail("local_addr: {}", socket_error_text(ec));
  // The readiness line goes to stdout and is flushed at once. The other notices go to stderr.
  fmt::print(stdout, "{}\n", readiness_line(local.address().to_string(), local.port()));
  std::fflush(stdout);
  fmt::print(stderr, "  proxying to vuskd at {}\n", args.home);
  if (args.shim && args.ws_url) fmt::print(stderr, "  browser WS -> {}\n", *args.ws_url);
  // Built once and shared read-only with every connection, together with one ReplyBuffers for all
  // fetches.
  auto state = std::make_shared<const ServerState>(
      ServerState{args.home, args.ws_url.value_or(""), std::move(assets), args.shim,
                  std::make_shared<ReplyBuffers>()});
  asio::steady_timer back_off(executor);
  bool accept_failing = false;
  for (;;) {
    asio::error_code aec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, aec));
    if (aec) {
      // Out of descriptors, or a peer gone before it was taken: the
      // listener stays, and the wait keeps a lasting failure from spinning.
      // The first failure of a run is shown, the rest until the next
      // accepted connection are not.
      if (!accept_failing) fmt::print(stderr, "accept: {}\n", socket_error_text(aec));
      accept_failing = true;
      // The 10 ms pause comes before the next accept attempt.
      back_off.expires_after(std::chrono::milliseconds(10));
      co_await back_off.async_wait(asio::redirect_error(asio::use_awaitable, aec));
      continue;
    }
    accept_failing = false;
    // Each connection is a detached coroutine on the same single-threaded executor. The socket
    // moves in, and state is shared.
    asio::co_spawn(executor, handle_connection(std::move(socket), state, args.head_timeout),
                   asio::detached);
  }
}

void print_usage_error(const Error& error) {
  fmt::print(stderr, "error: {}\n\n{}\n", error.message(), kUsage);
}

}  // namespace

// The scan covers every argument before parsing, so even "--home -h" prints usage and exits 0.
int run_service_cli(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      fmt::print(stdout, "{}\n", kUsage);
      return 0;
    }
  }
  auto parsed = parse_args(args);
  if (!parsed) {
    print_usage_error(parsed.error());
    return 1;
  }
  // UNTOLVD_HEAD_TIMEOUT overrides the 30 s default. If it cannot be read as a setting, the
  // program exits 1.
  auto head_timeout = seconds_setting_from_env("UNTOLVD_HEAD_TIMEOUT", parsed->head_timeout);
  if (!head_timeout) {
    fmt::print(stderr, "error: {}\n", head_timeout.error().message());
    return 1;
  }
  parsed->head_timeout = *head_timeout;
  std::map<std::string, std::string> assets;
  // Assets are loaded only with --shim. Without it the map stays empty, and handle_request also
  // refuses assets.
  if (parsed->shim) {
    auto loaded = load_shim_assets();
    if (!loaded) {
      fmt::print(stderr, "{}\n", loaded.error().message());
      return 1;
    }
    assets = std::move(*loaded);
    fmt::print(stderr, "  shim enabled ({} assets loaded)\n", assets.size());
  }
  // The concurrency hint 1 matches the single thread that runs io.run.
  asio::io_context io(1);
  Result<void> outcome;
  asio::co_spawn(io, run_server(std::move(*parsed), std::move(assets)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   outcome = std::move(r);
                 });
  io.run();
  if (!outcome) {
    fmt::print(stderr, "error: {}\n", outcome.error().message());
    return 1;
  }
  return 0;
}

}  // namespace vusk::untolvd
