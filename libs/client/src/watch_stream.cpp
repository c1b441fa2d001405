/*
 * Runs a WATCH subscription over a blocking client stream and yields the reply one line at a time.
 * watch takes over the client, says hello if no greeting has been received yet, sends the request,
 * and hands the stream to open_watch_reply. open_watch_reply insists that the first line is a
 * trailer opening marker. WatchStream::next then returns each later line with its newline removed,
 * unescaped and made valid UTF-8. The stream ends for good at a close marker, an empty read, a
 * fatal line or a read error.
 */
#include "vusk/client/watch_stream.hpp"

#include <fmt/format.h>

#include "vusk/client/stream_session.hpp"
#include "vusk/common/debug_text.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/trailer_escape.hpp"

namespace vusk::client {
namespace {

// The blob opening marker includes its newline because it is compared whole; the other markers are
// compared as prefixes.
constexpr std::string_view kBlobOpen = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B\n";
constexpr std::string_view kSealOpen = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: S";
constexpr std::string_view kBlobClose = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.";
constexpr std::string_view kSealClose = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: S.";

// Trims ASCII whitespace from both ends; text made only of whitespace gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool is_trailer_open(std::string_view line) {
  return line == kBlobOpen || line.starts_with(kSealOpen);
}

bool is_trailer_close(std::string_view line) {
  return line.starts_with(kBlobClose) || line.starts_with(kSealClose);
}

// The client is moved into a local so that its stream can be handed on to the returned
// WatchStream. The flush runs only after the write succeeds, and a failure of either becomes a
// connection error.
ClientResult<WatchStream> watch(Client&& client_in, std::string_view subscription) {
  Client client = std::move(client_in);
  if (!client.greeting) VUSK_TRY(client.hello());
  VUSK_ASSIGN_OR_RETURN(const std::string request,
                        client.build_request_bytes(kWatchWord, subscription));
  auto written = client.stream.write_all(request);
  if (written) written = client.stream.flush();
  if (!written) return client_fail(VuskError::connection(written.error()));
  return open_watch_reply(BufferedStream(std::move(client.stream)));
}

ClientResult<WatchStream> open_watch_reply(BufferedStream input) {
  VUSK_TRY(input.check_stream_for_error());
  // The first line must be an opening marker. On a mismatch, the error quotes that line, trimmed.
  VUSK_ASSIGN_OR_RETURN(const std::string first, input.read_line());
  if (!is_trailer_open(first)) {
    return packet_fail(fmt::format("expected trailer opening marker, got: {}",
                                   debug_quoted(trim_ascii(first))));
  }
  return WatchStream(std::move(input));
}

// Once done_ is set, every later call returns nullopt. A read error is returned once, and then the
// stream is finished.
std::optional<ClientResult<std::string>> WatchStream::next() {
  if (done_) return std::nullopt;
  auto line = input_.read_line();
  if (!line) {
    done_ = true;
    return ClientResult<std::string>(Unexpected(std::move(line).error()));
  }
  // An empty line or a close marker ends the stream without an error.
  if (line->empty() || is_trailer_close(*line)) {
    done_ = true;
    return std::nullopt;
  }
  // A line that starts with the fatal prefix ends the stream with a fatal error. Its code and
  // message come from the text after the first six characters, trimmed.
  if (line->size() > 5 && line->starts_with(wire::reply::kFatalPrefix)) {
    done_ = true;
    std::string_view rest = trim_ascii(std::string_view(*line).substr(6));
    internal::ErrorParts parts = internal::split_error_parts(rest);
    return ClientResult<std::string>(
        Unexpected(VuskError::fatal(std::move(parts.code), std::move(parts.message))));
  }
  std::string_view text = *line;
  // Only one trailing newline is removed, so a carriage return just before it stays in the line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return ClientResult<std::string>(lossy_utf8(packet::unescape_stream_mark(text)));
}

}  // namespace vusk::client
