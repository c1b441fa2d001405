#pragma once
// Live streams over a blocking Client: a publication turns the caller's
// bytes into signed trailer-form segments sent over one STREAM_PUB
// connection; a subscription reads the segments a daemon relays for a
// coordinate and hands back their data as one byte stream.
//
// Both calls consume the client: its stream moves into the session, its
// signer and greeting are dropped once the request is sent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/client/buffered_stream.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/error.hpp"
#include "vusk/client/read_pump.hpp"
#include "vusk/client/write_pump.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/clock.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/trailer_reader.hpp"
#include "vusk/segment/stream_publisher.hpp"

namespace vusk::client {

inline constexpr std::string_view kStreamPubWord = wire::command::kStreamPub;
inline constexpr std::string_view kStreamSubWord = wire::command::kStreamSub;
// The largest segment a subscriber buffers (34 MiB).
inline constexpr std::size_t kSubscriberSegmentLimit = packet::kMaxNullData;
// The most a subscriber takes from its connection at once.
inline constexpr std::size_t kSubscriberReadSize = 256 * 1024;
// The most received bytes a subscriber holds before it stops reading.
inline constexpr std::size_t kSubscriberQueueLimit = kSubscriberSegmentLimit * 2;
// The most bytes a publisher queues for its connection: about a segment,
// so it goes on building the next while the daemon stores the last.
inline constexpr std::size_t kPublisherQueueLimit = packet::kMaxData;

struct StreamPubOptions {
  explicit StreamPubOptions(std::string key) : signing_key(std::move(key)) {}

  // Each replaces its field.
  StreamPubOptions with_headers(std::vector<std::pair<std::string, std::string>> h) && {
    headers = std::move(h);
    return std::move(*this);
  }
  StreamPubOptions with_flush_sequence(std::optional<std::string> seq) && {
    flush_sequence = std::move(seq);
    return std::move(*this);
  }

  std::optional<std::uint64_t> max_segment_size;  // absent: 32 MiB
  std::string signing_key;                        // &.<b64a>.H3
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> flush_sequence;      // at least one byte when set
};

// Receives each completed (or received) segment in normal form.
using OnSegment = std::function<void(const packet::Packet&)>;
using OnPacket = std::function<ClientResult<void>(const packet::Packet&)>;

// The publisher of a coordinate; any version part is ignored. Failures
// (Packet): "invalid URC: {}", "target-prefix must be a coordinate (not
// hash)", "coordinate must include a location segment (e.g.
// //group/app/location)", the publisher's own refusal.
ClientResult<segment::StreamPublisher> stream_publisher_for(std::string_view coordinate,
                                                            const StreamPubOptions& options,
                                                            packet::Clock& clock);

// Except over QUIB, the bytes go out through a thread of the session's
// own (a WritePump holding up to kPublisherQueueLimit bytes): a write
// returns once its bytes are queued, so the caller goes on while the
// daemon stores a segment and reads nothing.
class StreamPubSession {
 public:
  // Feeds bytes; sends (or queues) what the publisher returns, not
  // flushed, then reports the completed segments. Packet error for a
  // publisher refusal, Connection error for a failed write, also of bytes
  // queued before (nothing reported then).
  ClientResult<void> write(std::string_view data, const OnSegment& on_segment = {});
  // Finishes the open segment, sends it, reports, waits until every byte
  // is written, flushes and closes.
  ClientResult<void> close(const OnSegment& on_segment = {}) &&;

  StreamPubSession(std::unique_ptr<packet::Clock> clock, segment::StreamPublisher publisher,
                   SyncStream stream)
      : clock_(std::move(clock)),
        publisher_(std::move(publisher)),
        output_(std::make_unique<Output>(std::move(stream))) {}

 private:
  ClientResult<void> send(segment::PublisherOutput output, const OnSegment& on_segment);

  // At a fixed address: the pump's thread writes the stream in place.
  struct Output {
    explicit Output(SyncStream s) : stream(std::move(s)) {}
    SyncStream stream;
    std::optional<WritePump> pump;  // destroyed first: it writes what it holds
  };

  std::unique_ptr<packet::Clock> clock_;  // the publisher's, at a fixed address
  segment::StreamPublisher publisher_;
  std::unique_ptr<Output> output_;
};

// Builds the publisher (nothing sent on failure), says HELLO when needed,
// sends STREAM_PUB with `coordinate` exactly as given, and waits for the
// acknowledgement: its ERROR or FATAL, "connection closed" without one, a
// reply Seal not by the repository key. The acknowledgement's data is not
// looked at. `clock` defaults to the system clock.
ClientResult<StreamPubSession> stream_pub(Client&& client, std::string_view coordinate,
                                          const StreamPubOptions& options,
                                          std::unique_ptr<packet::Clock> clock = nullptr);

// Once the start of the reply is examined, a thread of the reader's own
// drains the connection (except over QUIB) while segments are checked and
// handed out; destroying the reader stops and joins it.
class StreamSubReader {
 public:
  explicit StreamSubReader(SyncStream stream)
      : connection_(std::make_unique<Connection>(std::move(stream))) {}

  // The next data bytes of the stream, at most out.size(); 0 at its end
  // (or for an empty buffer). The first call examines the start of the
  // reply: a packet (the daemon refused) becomes its error; a first line
  // FATAL <code> <message>, also behind the opening line of a
  // trailer-form Blob, the Fatal error; the end of the stream "connection
  // closed" (unexpected end). Later: Connection errors of reads, the
  // segment reader's Packet error (over 34 MiB, not convertible), and the
  // error `on_packet` returns.
  ClientResult<std::size_t> read(std::span<std::uint8_t> out, const OnPacket& on_packet = {});

  // Feeds received bytes to the segment reader (exposed for tests).
  ClientResult<void> push_raw(std::string_view bytes, const OnPacket& on_packet = {});

 private:
  ClientResult<void> start();
  // Feeds the next received bytes to the segment reader; false at the end.
  ClientResult<bool> receive(const OnPacket& on_packet);

  // At a fixed address: the pump's thread reads the stream in place.
  struct Connection {
    explicit Connection(SyncStream stream) : input(std::move(stream)) {}
    BufferedStream input;
    std::optional<ReadPump> pump;  // destroyed first
  };

  std::string pending_;
  packet::TrailerReader segments_{kSubscriberSegmentLimit};
  // Segments whose data is not yet handed out, read from in place; each
  // goes back to the segment reader once read, to hold the next one.
  std::deque<packet::Packet> output_;
  std::unique_ptr<Connection> connection_;
  std::vector<std::uint8_t> block_;  // what each read from the connection takes
  std::size_t output_pos_ = 0;  // into output_.front().data()
  bool started_ = false;
  bool ended_ = false;
};

// Says HELLO when needed and sends STREAM_SUB with `coordinate` exactly as
// given; no reply is read.
ClientResult<StreamSubReader> stream_sub(Client&& client, std::string_view coordinate);

// A fatal line (FATAL <code> <message>, trailing LFs dropped) as its
// error; the message through the nested-prefix normaliser.
VuskError fatal_line_error(std::string_view line);

}  // namespace vusk::client
