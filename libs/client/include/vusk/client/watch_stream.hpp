#pragma once
// WATCH over a blocking Client: the daemon answers with a trailer-form
// Blob whose data lines are the changes ("+ " or "- " and a versioned
// coordinate); each line becomes one item until the closing hash line, a
// FATAL line or the end of the connection.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/client/buffered_stream.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/error.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::client {

inline constexpr std::string_view kWatchWord = wire::command::kWatch;

// The whole line "⋯🖧: B" LF, or a line of at least 10 bytes beginning
// "⋯🖧: S" (a Seal's opening line).
bool is_trailer_open(std::string_view line);
// A line of at least 11 bytes beginning "⋯🖧: B." or "⋯🖧: S.".
bool is_trailer_close(std::string_view line);

class WatchStream {
 public:
  explicit WatchStream(BufferedStream input) : input_(std::move(input)) {}

  // The next change line: without its LF, unescaped, invalid UTF-8
  // replaced by U+FFFD. Nothing at the end (end of stream, closing line,
  // or after the last item). A read error (Connection) or a line FATAL
  // <code> <message> (Fatal) is the last item.
  std::optional<ClientResult<std::string>> next();

 private:
  BufferedStream input_;
  bool done_ = false;
};

// Says HELLO when needed, sends WATCH with `subscription` as its data (one
// "//" prefix per line, or ALL), and accepts the reply once it opens with
// a trailer opening line. Failures, in order: HELLO's, the write's, an
// error packet instead of a stream (check_stream_for_error), the read's,
// Packet "expected trailer opening marker, got: {}" with the first line
// trimmed and quoted.
ClientResult<WatchStream> watch(Client&& client, std::string_view subscription);

// The reading half of watch: the reply start after the request was sent.
ClientResult<WatchStream> open_watch_reply(BufferedStream input);

}  // namespace vusk::client
