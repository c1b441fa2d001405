// The HTTP client's coroutines: the one translation unit of the fetch.
#include "vusk/tolvd/fetch.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "vusk/common/os_error.hpp"
#include "vusk/tolvd/limits.hpp"
#include "vusk/tolvd/url.hpp"

namespace vusk::tolvd {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
struct Fetched {
  FetchOnceResult response;
  std::optional<BodyDigests> digests;
};
using FetchOnce = Result<Fetched, FetchError>;

Unexpected<FetchError> fetch_error(std::string message) {
  return Unexpected(FetchError{FetchError::Kind::Fetch, std::move(message)});
}
Unexpected<FetchError> timed_out() {
  return Unexpected(FetchError{FetchError::Kind::Timeout, "request timed out"});
}

std::string system_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Asks for huge pages under a large buffer: a body filled page by page
// otherwise pays one page fault per 4 KiB. Only advice; a refusal changes
// nothing.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The timer that races one request. It wakes at the earlier of the overall
// deadline and the end of the idle period, and then closes whatever the
// request is waiting on; the request sees `fired` and reports a timeout.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex), resolver(ex), socket(ex) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket socket;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::duration> idle;
  Clock::time_point last_activity = Clock::now();
  bool fired = false;
  bool finished = false;

  Clock::time_point due() const {
    Clock::time_point t = Clock::time_point::max();
    if (deadline) t = *deadline;
    if (idle) t = std::min(t, last_activity + *idle);
    return t;
  }
};

asio::awaitable<void> watch(std::shared_ptr<Race> race) {
  while (!race->finished) {
    race->timer.expires_at(race->due());
    co_await race->timer.async_wait(kTuple);
    if (race->finished) co_return;
    if (Clock::now() >= race->due()) {
      race->fired = true;
      race->resolver.cancel();
      asio::error_code ignored;
      race->socket.close(ignored);
      co_return;
    }
  }
}

// Ends the race when the request returns, however it returns.
struct RaceEnd {
  std::shared_ptr<Race> race;
  ~RaceEnd() {
    race->finished = true;
    race->timer.cancel();
  }
};

asio::awaitable<FetchOnce> fetch_once(const std::string& url_text, const FetchSettings& settings) {
  auto parsed = ParsedUrl::parse(url_text);
  if (!parsed) co_return fetch_error(parsed.error().message());
  const ParsedUrl& url = *parsed;
  if (url.https) co_return fetch_error("https URLs are not supported in this tolvd build");
  if (auto chars = check_request_chars(url); !chars) co_return fetch_error(chars.error().message());

  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  // A deadline too far ahead to represent means no limit.
  constexpr std::uint64_t kFarSeconds = 100ull * 365 * 24 * 3600;
  // Without a deadline of its own a request still may not wait for ever on
  // a server that keeps the connection open and sends nothing.
  if (settings.timeout_seconds && *settings.timeout_seconds < kFarSeconds) {
    race->deadline = Clock::now() + std::chrono::seconds(*settings.timeout_seconds);
  } else {
    race->idle = kIdleTimeout;
  }
  RaceEnd end{race};
  if (race->deadline || race->idle) {
    asio::co_spawn(race->timer.get_executor(), watch(race), asio::detached);
  }

  // A literal address needs no resolver (whose lookups run on a thread of
  // their own); a name may give several addresses, tried in turn.
  std::vector<tcp::endpoint> addresses;
  asio::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(url.host, literal_error);
  if (!literal_error) {
    addresses.emplace_back(literal, url.port);
  } else {
    const auto [rec, found] = co_await race->resolver.async_resolve(
        url.host, std::to_string(url.port), tcp::resolver::numeric_service, kTuple);
    if (race->fired) co_return timed_out();
    if (rec) {
      co_return fetch_error(fmt::format("connect {}:{}: {}", url.host, url.port, system_text(rec)));
    }
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
    if (addresses.empty()) {
      co_return fetch_error(fmt::format("connect {}:{}: could not resolve to any address",
                                        url.host, url.port));
    }
  }
  const auto [connect_ec, connected] = co_await asio::async_connect(race->socket, addresses, kTuple);
  (void)connected;
  if (race->fired) co_return timed_out();
  if (connect_ec) {
    co_return fetch_error(fmt::format("connect {}:{}: {}", url.host, url.port, system_text(connect_ec)));
  }
  race->last_activity = Clock::now();

  const std::string request = build_request_head(url, settings.user_agent);
  const auto [wec, written] = co_await asio::async_write(race->socket, asio::buffer(request), kTuple);
  (void)written;
  if (race->fired) co_return timed_out();
  if (wec) co_return fetch_error(fmt::format("write request: {}", system_text(wec)));

  // The head is looked for in the first bytes only; once found, what
  // follows goes to a buffer of its own, sized from Content-Length when the
  // head gives one within the bound. A body that grows large without one
  // (or past it) gets the whole bound reserved at once. Either way only
  // address space is reserved: pages become memory as bytes arrive, so a
  // peer announcing more than it sends costs no more than what it sent,
  // and the body is not copied again while it grows.
  constexpr std::size_t kHeadSearchLimit = 1 << 20;
  constexpr std::size_t kLargeBody = 4 << 20;
  // The body is read in larger pieces than the head: a large download then
  // takes few system calls and wake-ups.
  constexpr std::size_t kBodyReadSize = 256 << 10;
  std::string head;
  std::string body;
  bool split = false;
  // The body hashed while it arrives, still in cache, when its length is
  // announced and large enough to be chunked.
  std::optional<BodyDigest> digest;
  std::optional<std::uint64_t> announced;
  // Hashed and dropped: how many body bytes arrived.
  bool unkept = false;
  std::uint64_t dropped = 0;
  std::vector<char> scratch(kHttpReadSize);
  for (std::size_t total = 0;;) {
    const std::size_t want = std::min(scratch.size(), kMaxResponseBytes + 1 - total);
    const auto [rec2, n] = co_await race->socket.async_read_some(asio::buffer(scratch.data(), want), kTuple);
    if (race->fired) co_return timed_out();
    if (rec2 == asio::error::eof) break;
    if (rec2) co_return fetch_error(fmt::format("read response: {}", system_text(rec2)));
    race->last_activity = Clock::now();
    total += n;
    if (total > kMaxResponseBytes) {
      co_return fetch_error(fmt::format("response too large: more than {} bytes", kMaxResponseBytes));
    }
    if (split && unkept) {
      // Bytes past the announced length are dropped unhashed, as a kept
      // body would be cut there.
      const std::uint64_t wanted = *announced - std::min(*announced, digest->length());
      digest->update(std::string_view(scratch.data(), std::min<std::uint64_t>(n, wanted)));
      dropped += n;
      continue;
    }
    if (split) {
      if (body.size() + n > body.capacity() && body.size() + n > kLargeBody) {
        // Large: the rest of the bound, reserved once under huge pages.
        body.reserve(kMaxResponseBytes + 1 - head.size());
        advise_huge_pages(body.data(), body.capacity());
      }
      body.append(scratch.data(), n);
      if (digest) digest->update(std::string_view(scratch.data(), n));
      continue;
    }
    head.append(scratch.data(), n);
    if (head.size() > kHeadSearchLimit) continue;
    if (const auto end = find_head_end(head)) {
      const std::size_t bound = kMaxResponseBytes + 1 - *end;
      const std::optional<std::uint64_t> declared =
          declared_body_length(std::string_view(head).substr(0, *end));
      announced = declared;
      if (settings.digest_chunk_size > 0 && declared && *declared > settings.digest_above) {
        digest.emplace(settings.digest_chunk_size, declared);
        if (!settings.keep_body) {
          // Only the hashes are wanted: the body goes through the small
          // read buffer and is never held.
          const std::string_view first = std::string_view(head).substr(*end);
          digest->update(first.substr(0, static_cast<std::size_t>(
                                             std::min<std::uint64_t>(first.size(), *declared))));
          dropped = first.size();
          unkept = true;
          head.resize(*end);
          split = true;
          scratch.resize(kBodyReadSize);
          continue;
        }
      }
      if (declared && *declared < bound) {
        const std::size_t size = std::max(static_cast<std::size_t>(*declared), head.size() - *end);
        body.reserve(size);
        if (size > kLargeBody) advise_huge_pages(body.data(), body.capacity());
      }
      body.append(head, *end);
      head.resize(*end);
      split = true;
      if (digest) digest->update(body);
      scratch.resize(kBodyReadSize);
    }
  }
  asio::error_code ignored;
  race->socket.close(ignored);

  if (unkept) {
    auto result = parse_http_response_unkept(head, dropped);
    if (!result) co_return fetch_error(result.error().message());
    // The announced length arrived (else the parse failed): every chunk
    // was hashed under its true length.
    co_return Fetched{std::move(result).value(), digest->finish_announced()};
  }
  const std::uint64_t received = digest ? digest->length() : 0;
  auto result = split ? parse_http_response_parts(head, std::move(body))
                      : parse_http_response(std::move(head));
  if (!result) co_return fetch_error(result.error().message());
  Fetched out{std::move(result).value(), std::nullopt};
  // The hashes stand only for a body that is exactly the bytes received.
  if (digest && received == out.response.body.size() && announced == received) {
    out.digests = digest->finish(out.response.body);
  }
  co_return out;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const HttpHeader* find_location(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.size() != 8) continue;
    std::string lower = h.name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower == "location") return &h;
  }
  return nullptr;
}

}  // namespace

std::string build_request_head(const ParsedUrl& url, const std::optional<std::string>& user_agent) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                 "Accept-Encoding: identity\r\n",
                                 url.path, url.authority);
  if (user_agent) head += fmt::format("User-Agent: {}\r\n", *user_agent);
  head += "\r\n";
  return head;
}

asio::awaitable<Result<FetchResult, FetchError>> fetch_http(std::string url,
                                                            FetchSettings settings) {
  std::string current = std::move(url);
  for (int request = 1;; ++request) {
    FetchOnce once = co_await fetch_once(current, settings);
    if (!once) co_return Unexpected(std::move(once).error());
    if (settings.follow && is_redirect(once->response.status)) {
      if (const HttpHeader* location = find_location(once->response.headers)) {
        if (request >= kMaxRequests) co_return fetch_error("too many redirects");
        auto next = resolve_redirect_url(current, location->value);
        if (!next) co_return fetch_error(next.error().message());
        current = std::move(next).value();
        continue;
      }
    }
    co_return FetchResult{std::move(current), once->response.status,
                          std::move(once->response.headers), std::move(once->response.body),
                          std::move(once->digests)};
  }
}

}  // namespace vusk::tolvd
