/*
 * Runs the tolvd command line. It parses the arguments, prints help, and lets an environment
 * variable override serve's head timeout. It then runs get or serve as a coroutine on a
 * single-threaded asio io_context, and maps the outcome to exit status 0 or 1 with an "error:"
 * line on stderr. run_get fetches a URL, builds its packet with build_http_packets, and sends the
 * result to a repository, an output file or stdout.
 */
#include "vusk/tolvd/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/seconds_setting.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/tolvd/command_line.hpp"
#include "vusk/tolvd/fetch.hpp"
#include "vusk/tolvd/http_packets.hpp"
#include "vusk/tolvd/limits.hpp"
#include "vusk/tolvd/serve.hpp"
#include "vusk/tolvd/store_repo.hpp"

namespace vusk::tolvd {
namespace {

// Loops because write may take only part of the bytes. EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_output(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("write output: {}", os_error_text(errno));
  Result<void> written = write_all(fd, bytes);
  // A close error is reported only when writing succeeded, so the first failure is the one shown.
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (!written) return fail("write output: {}", written.error().message());
  return {};
}

asio::awaitable<Result<void>> run_get(GetArgs args) {
  std::string url = args.target;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    url = (args.insecure ? "http://" : "https://") + url;
  }
  if (args.key) {
    // The key is checked before fetching, so a bad key fails without any network traffic.
    if (auto key = validate_signing_key(*args.key); !key) co_return key;
  }
  FetchSettings settings{args.fetch.follow, args.fetch.user_agent, args.fetch.timeout_seconds};
  if (!args.fetch.no_chunk) {
    // A body that will be chunked is hashed while it arrives.
    settings.digest_chunk_size = args.fetch.chunk_size;
    // Digests are wanted above the lower of the two bounds, because build_http_packets chunks a
    // body that exceeds either one.
    settings.digest_above = std::min(args.fetch.chunk_threshold, kMaxUnchunkedBody);
    // Without a repository to store into, the body itself is not needed:
    // the manifest only names its chunks.
    settings.keep_body = args.repo.has_value();
  }
  auto fetched = co_await fetch_http(std::move(url), std::move(settings));
  if (!fetched) co_return fail(std::move(fetched.error().message));

  PacketOptions options;
  if (!args.no_seal) options.signing_key = args.key;
  options.no_seal = args.no_seal;
  options.chunk_threshold = args.fetch.chunk_threshold;
  options.chunk_size = args.fetch.chunk_size;
  options.no_chunk = args.fetch.no_chunk;
  // get never writes the chunk Blobs themselves (--repo stores wrappers
  // built from the body), so only their hashes are made.
  options.keep_chunk_blobs = false;
  const std::string app = args.insecure ? "http+insecure" : "http";
  auto packets = build_http_packets(app, *fetched, options);
  if (!packets) co_return Unexpected(std::move(packets).error());

  // A repository wins over an output file, which wins over stdout.
  if (args.repo) co_return store_http_packets(*args.repo, app, *fetched, *packets);
  if (args.output) co_return write_output(*args.output, packets->packet);
  if (auto w = write_all(STDOUT_FILENO, packets->packet); !w) {
    co_return fail("write stdout: {}", w.error().message());
  }
  co_return Result<void>();
}

void print_error(std::string_view message) {
  fmt::print(stderr, "error: {}\n", message);
  std::fflush(stderr);
}

}  // namespace

int run_service_cli(const std::vector<std::string>& args) {
  auto command = parse_command_line(args);
  if (!command) {
    fmt::print(stderr, "error: {}\n\n{}\n", command.error().message(), general_usage());
    return 1;
  }
  if (const auto* help = std::get_if<HelpText>(&*command)) {
    fmt::print("{}\n", help->text);
    std::fflush(stdout);
    return 0;
  }
  if (auto* serve = std::get_if<ServeArgs>(&*command)) {
    // When set, the variable replaces the command-line head timeout; a bad value exits with 1.
    auto timeout = seconds_setting_from_env("TOLVD_HEAD_TIMEOUT", serve->head_timeout);
    if (!timeout) {
      print_error(timeout.error().message());
      return 1;
    }
    serve->head_timeout = *timeout;
  }
  std::optional<Result<void>> outcome;
  try {
    asio::io_context io(1);
    auto mode = [&]() -> asio::awaitable<Result<void>> {
      if (auto* get = std::get_if<GetArgs>(&*command)) co_return co_await run_get(std::move(*get));
      co_return co_await run_serve(std::move(std::get<ServeArgs>(*command)));
    };
    // The handler runs when the coroutine ends; an escaping exception becomes a plain failure.
    asio::co_spawn(io, mode(), [&](std::exception_ptr e, Result<void> r) {
      if (e) {
        outcome = fail("internal failure");
      } else {
        outcome = std::move(r);
      }
    });
    io.run();
  } catch (const std::exception& e) {
    print_error(fmt::format("runtime: {}", e.what()));
    return 1;
  }
  // outcome stays empty if io.run returned before the coroutine finished.
  if (!outcome) {
    print_error("runtime stopped early");
    return 1;
  }
  if (!*outcome) {
    print_error(outcome->error().message());
    return 1;
  }
  return 0;
}

}  // namespace vusk::tolvd
