// `vusk exchange`: packets both ways between the home repository and a
// remote one over one TCP connection. After the first reply a second
// thread fetches from the home what the remote asked for and writes it to
// the remote, while the main thread stores at the home what the remote
// sends. The two threads share only the socket, through two descriptors:
// the main thread reads it, the sending thread writes it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "vusk/cli/client_errors.hpp"
#include "vusk/cli/commands.hpp"
#include "vusk/cli/context.hpp"
#include "vusk/cli/dispatch.hpp"
#include "vusk/cli/exchange_check.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::cli {
namespace {

// Chunk size both for reading NEED/HAVE files and for the socket reads in receive_items.
constexpr std::size_t kReadChunk = 8192;
// Used when the parsed remote address has port 0, e.g. a host given without a port.
constexpr std::uint16_t kExchangePort = 4777;

constexpr std::string_view kExchangeHelp =
    "Bidirectional packet sync with remote repo\n\n"
    "Usage: vusk exchange [OPTIONS] <remote>\n\n"
    "Arguments:\n"
    "  <remote>        Remote address (host:port)\n\n"
    "Options:\n"
    "  -N, --need <file>   File with NEED coordinates (versioned, one per line)\n"
    "  -H, --have <file>   File with HAVE coordinates (versioned, one per line)\n"
    "  --signer <s>         Override signer for remote repo\n"
    "  --local-signer <s>   Override signer for home repo\n"
    "  --dry-run           Show negotiation only, don't transfer\n\n"
    "Coordinate format (versioned):\n"
    "  //group/app/location/|/plex/<tai>/<hash>\n"
    "  //group/app/location/|/seal/<vkey>/<tai>/<hash>\n";

// Writes and then flushes; a failed write skips the flush, and either failure becomes an I/O CLI
// error.
CliResult<void> write_to(ByteWriter& out, std::string_view bytes) {
  auto written = out.write(bytes);
  if (written) written = out.flush();
  if (!written) return cli_fail(CliError::from(written.error(), CliErrorKind::Io));
  return {};
}

// Turns an errno value into an I/O error, using the client library's text for that errno.
CliError os_error(int err) { return CliError::io(client::IoError::from_errno(err).text); }

// The whole file as UTF-8 text.
CliResult<std::string> read_item_file(const std::string& path, std::string_view which) {
  // O_CLOEXEC keeps the descriptor out of any process started by exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cli_fail(os_error(errno).add_context(fmt::format("failed to open {} file: {}", which, path)));
  std::string text;
  char block[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    // An interrupted read is retried. Other read errors fail without naming the file, unlike the
    // open failure above.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cli_fail(os_error(errno));
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  // The check runs after the whole file has been read, so a large invalid file is read in full
  // before it is rejected.
  if (!is_valid_utf8(text)) return cli_fail(CliError::io("stream did not contain valid UTF-8"));
  return text;
}

// The signer text given, else VUSK_SIGNER, else anyone; a text that does
// not parse shows redacted.
Result<client::Signer> pick_signer(const std::optional<std::string>& given,
                                   const std::optional<std::string>& env) {
  // A given text wins even when the environment one is also set; an empty optional in both yields
  // the anyone signer.
  const std::optional<std::string>& text = given ? given : env;
  if (!text) return client::Signer::anyone();
  auto signer = client::Signer::parse(*text);
  if (!signer) return fail("{}", redact_signer_text(signer.error().to_string(), *text));
  return std::move(signer).value();
}

// Writes every byte to a socket, never raising SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}", client::IoError::from_errno(errno).text);
    // A send that reports zero bytes would loop forever, so it is treated as a failure.
    if (n == 0) return fail("failed to write whole buffer");
    // Partial sends drop the part already sent and try again, e.g. 10000 bytes may go as 8192 and
    // then 1808.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Filled by the sending thread and read by the main thread only after join. sent counts items
// written whole; error is set when the thread stopped early.
struct SendOutcome {
  std::size_t sent = 0;
  std::optional<std::string> error;
};

// The sending thread's work: its own home connection, then each item
// fetched and written whole. On any failure the write direction is shut,
// so the remote stops waiting for packets.
SendOutcome send_items(int fd, const std::vector<std::string>& items,
                       const std::optional<std::string>& local_signer,
                       const std::optional<std::string>& env_signer, const client::ViaSpec& home) {
  SendOutcome out;
  // Half-closes the socket's write side before recording the message, then returns the outcome so
  // far.
  auto failed = [&](std::string message) {
    ::shutdown(fd, SHUT_WR);
    out.error = std::move(message);
    return out;
  };
  // The thread chooses its own signer and opens its own home connection, so it shares no Client
  // with the main thread.
  auto signer = pick_signer(local_signer, env_signer);
  if (!signer) return failed(signer.error().message());
  auto client = client::connect(home, std::move(signer).value());
  if (!client) return failed(client.error().to_string());
  if (auto greeted = client->hello(); !greeted) return failed(greeted.error().to_string());
  // Items go out in order, and the first failure stops the loop, so no later item is fetched or
  // sent.
  for (const std::string& item : items) {
    auto packet = client::get(*client, item);
    if (!packet) return failed(packet.error().to_string());
    if (auto sent = send_all(fd, packet->bytes()); !sent) return failed(sent.error().message());
    ++out.sent;
  }
  return out;
}

// stored counts packets the home accepted, and errors collects per-item faults that don't stop the
// loop. rest carries socket bytes read past the current packet.
struct Received {
  std::uint32_t stored = 0;
  std::vector<std::string> errors;
  std::string rest;  // bytes after the announced packets: the final reply begins
};

// Reads the announced packets from the remote and stores each at the home.
CliResult<void> receive_items(client::Client& remote, const std::vector<std::string>& expected,
                              client::Client& home, Received& got) {
  std::size_t received = 0;
  std::uint8_t block[kReadChunk];
  // Each pass frames exactly one packet. A fresh framer starts from the leftover bytes, which may
  // already hold a whole packet, in which case no read happens.
  while (received < expected.size()) {
    client::ReplyFramer framer;
    auto fed = framer.feed(got.rest);
    got.rest.clear();
    while (fed && !framer.complete()) {
      auto n = remote.stream.read(block);
      if (!n) return cli_fail(from_client(client::VuskError::connection(n.error())));
      // EOF records an error and returns success, so the caller still reads the final reply and
      // prints its report.
      if (*n == 0) {
        got.errors.push_back("connection closed while receiving packets");
        return {};
      }
      fed = framer.feed(std::string_view(reinterpret_cast<const char*>(block), *n));
    }
    if (!fed) {
      // A framing or parse fault ends the exchange with an error, unlike the mismatch and store
      // faults below, which only record an error and continue.
      return cli_fail(CliError::packet(fed.error().message()).add_context("invalid packet received"));
    }
    // Bytes past this packet are kept for the next packet or, after the last one, for the final
    // reply.
    got.rest = std::string(framer.surplus());
    auto packet = packet::read_packet(std::string(framer.packet()));
    if (!packet) {
      return cli_fail(CliError::packet(packet.error().message()).add_context("invalid packet received"));
    }
    // Packets are matched to the announced list by position: the nth packet read is checked
    // against the nth expected item.
    const std::string& item = expected[received++];
    if (auto matches = check_received(*packet, item); !matches) {
      got.errors.push_back(matches.error().message());
      continue;
    }
    if (auto stored = client::store(home, packet->bytes()); !stored) {
      got.errors.push_back("store failed: " + stored.error().to_string());
      continue;
    }
    ++got.stored;
  }
  return {};
}

}  // namespace

// Reads the NEED/HAVE items, sends one exchange request over TCP and prints the remote's status
// for each item. It then sends and receives concurrently, reads the final reply and reports the
// counts.
CliResult<void> cmd_exchange(std::span<const std::string> args, const GlobalOptions& options,
                             RunContext& ctx) {
  OptionSet set;
  set.optopt("N", "need", "File with NEED coordinates (one per line)", "FILE");
  set.optopt("H", "have", "File with HAVE coordinates (one per line)", "FILE");
  set.optopt("", "signer", "Override signer for remote", "SIGNER");
  set.optopt("", "local-signer", "Override signer for home repo", "SIGNER");
  set.optflag("", "dry-run", "Show negotiation only, don't transfer");
  set.optflag("h", "help", "Show help");
  VUSK_ASSIGN_OR_RETURN(Matches m, parse_opts(set, args));
  if (m.opt_present("help")) return write_to(ctx.io.out, kExchangeHelp);
  if (m.free().empty()) return plain_fail("missing remote address argument");
  const std::string remote = m.free().front();

  std::vector<segment::ExchangeItem> items;
  // File warnings go to stderr, and a failure to write them is ignored.
  const auto warn = [&ctx](std::string line) { (void)ctx.io.err.write(line + "\n"); };
  // NEED items come before HAVE items in the request.
  for (const auto& [name, which, verb] :
       {std::tuple{"need", "NEED", segment::ExchangeItem::Verb::Need},
        std::tuple{"have", "HAVE", segment::ExchangeItem::Verb::Have}}) {
    if (auto path = m.opt_str(name)) {
      VUSK_ASSIGN_OR_RETURN(const std::string text, read_item_file(*path, which));
      auto more = exchange_file_items(text, verb, warn);
      items.insert(items.end(), more.begin(), more.end());
    }
  }
  // With no items, the command succeeds without connecting.
  if (items.empty()) return write_to(ctx.io.out, "No NEED or HAVE items specified\n");

  auto target = client::parse_via(remote);
  if (!target) {
    return cli_fail(CliError::plain(target.error().to_string())
                        .add_context(fmt::format("invalid remote address: {}", remote)));
  }
  const auto* net = std::get_if<client::ViaSpec::Network>(&target->value);
  if (net == nullptr) return plain_fail(fmt::format("exchange requires a network address (got {})", remote));
  // The Auto scheme is accepted alongside TCP.
  if (net->scheme != client::ViaScheme::Tcp && net->scheme != client::ViaScheme::Auto) {
    return plain_fail(fmt::format("exchange requires TCP (got {})", remote));
  }
  const std::uint16_t port = net->port != 0 ? net->port : kExchangePort;
  VUSK_ASSIGN_OR_RETURN(client::Signer signer,
                        lift(pick_signer(m.opt_str("signer"), ctx.config.signer)));
  auto fd = client::tcp_connect(net->host, port);
  if (!fd) {
    return cli_fail(CliError::io(fd.error().text)
                        .add_context(fmt::format("failed to connect to {}", remote)));
  }
  // The raw descriptor number is kept before the socket moves into the client; it is duplicated
  // later for the sending thread.
  const int remote_fd = fd->get();
  client::Client client(std::move(signer), std::nullopt, client::SyncStream::tcp(std::move(*fd)));
  VUSK_TRY(lift_client(client.hello()));
  const std::string request_data = segment::build_exchange_args(items);

  // The global dry run prints the request and stops before Phase 1. The command's own --dry-run,
  // checked later, runs Phase 1 and stops before any transfer.
  if (options.dry_run || options.verbose) {
    VUSK_ASSIGN_OR_RETURN(const std::string copy, lift_client(client.build_request_bytes(
                                                      client::kExchangeWord, request_data)));
    if (options.dry_run) return write_to(ctx.io.out, copy);
    VUSK_TRY(write_to(ctx.io.err, copy));
  }

  // Phase 1: the remote's status for every item.
  VUSK_ASSIGN_OR_RETURN(const std::string request, lift_client(client.build_request_bytes(
                                                       client::kExchangeWord, request_data)));
  if (auto w = client.stream.write_all(request); !w) {
    return cli_fail(from_client(client::VuskError::connection(w.error())));
  }
  const std::string repo_key = client.greeting->repo_verifying_key;
  // The remainder holds socket bytes read past the Phase 1 reply; they become the start of the
  // first received packet.
  VUSK_ASSIGN_OR_RETURN(client::DataReply first,
                        lift_client(client::read_response_with_remainder(
                            client::stream_reader(client.stream), {}, repo_key)));
  if (!first.data) return plain_fail("connection closed during Phase 1");
  if (!is_valid_utf8(*first.data)) {
    return cli_fail(CliError::plain(utf8_error(*first.data)).add_context("phase 1 response not UTF-8"));
  }
  VUSK_ASSIGN_OR_RETURN(const segment::ExchangePhase1 phase1,
                        lift(segment::ExchangePhase1::parse(*first.data)));
  VUSK_TRY(lift(check_phase1_items(phase1, items)));

  std::string negotiation = "Negotiation:\n";
  std::size_t denied = 0;
  for (const auto& pair : phase1.items) {
    negotiation += fmt::format("  {} {}\n", segment::status_word(pair.status), pair.text);
    // Counts Deny statuses, e.g. three items with one Deny prints "(1 denied ...)" to stderr.
    denied += pair.status == segment::ExchangeStatus::Deny ? 1 : 0;
  }
  VUSK_TRY(write_to(ctx.io.out, negotiation));
  if (denied > 0) {
    VUSK_TRY(write_to(ctx.io.err, fmt::format("  ({} denied -- check permissions or packet existence)\n",
                                              denied)));
  }
  // With nothing pending, the negotiation has already been printed and the command succeeds.
  if (!phase1.pending) return write_to(ctx.io.out, "Nothing to transfer.\n");
  const std::vector<std::string> to_send = items_to_send(phase1, items);
  std::vector<std::string> to_receive;
  for (std::string_view text : phase1.to_receive()) to_receive.emplace_back(text);
  VUSK_TRY(write_to(ctx.io.out, fmt::format("Transfer: {} to send, {} to receive\n", to_send.size(),
                                            to_receive.size())));
  if (m.opt_present("dry-run")) return write_to(ctx.io.out, "Dry run complete.\n");

  // Phase 2.
  UniqueFd send_fd(::fcntl(remote_fd, F_DUPFD_CLOEXEC, 0));
  if (!send_fd) {
    return cli_fail(os_error(errno).add_context("failed to clone stream for send thread"));
  }
  SendOutcome outcome;
  std::optional<std::string> panic;
  std::thread sender;
  try {
    // to_send, the signers and the home target are captured by value. outcome and panic are
    // captured by reference and read only after join; fd stays open because send_fd outlives the
    // joiner.
    sender = std::thread([&outcome, &panic, fd = send_fd.get(), to_send,
                          local = m.opt_str("local-signer"), env = ctx.config.signer,
                          home = ctx.config.target] {
      try {
        outcome = send_items(fd, to_send, local, env, home);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown failure";
      }
    });
  } catch (const std::system_error& e) {
    return cli_fail(CliError::plain(e.what()).add_context("failed to spawn thread"));
  }
  // Whatever ends the command from here, the thread is joined first.
  struct Joiner {
    std::thread& t;
    // joiner is declared after send_fd, so it is destroyed first: the thread is joined before its
    // descriptor is closed.
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{sender};

  Received got;
  got.rest = std::move(first.remainder);
  // The home connection for storing is opened only when the remote announced something to send
  // back.
  if (!to_receive.empty()) {
    VUSK_ASSIGN_OR_RETURN(client::Signer local,
                          lift(pick_signer(m.opt_str("local-signer"), ctx.config.signer)));
    VUSK_ASSIGN_OR_RETURN(client::Client home,
                          lift_client(client::connect(ctx.config.target, std::move(local))));
    VUSK_TRY(lift_client(home.hello()));
    VUSK_TRY(receive_items(client, to_receive, home, got));
  }
  // Joined here before outcome is read; the Joiner then finds the thread no longer joinable.
  sender.join();
  std::vector<std::string> send_errors;
  std::size_t sent = outcome.sent;
  // Any send failure reports sent as 0, even when some items went out: 3 of 5 written and then a
  // failure prints "sent 0".
  if (panic) {
    send_errors.push_back("send thread panicked: " + *panic);
    sent = 0;
  } else if (outcome.error) {
    send_errors.push_back(*outcome.error);
    sent = 0;
  }
  const bool had_errors = !send_errors.empty() || !got.errors.empty();

  // Reading the final reply starts from the bytes left over after the last received packet.
  auto last = client::read_response_with_remainder(client::stream_reader(client.stream),
                                                   std::move(got.rest), repo_key);
  // When errors are already recorded, a failed or missing final reply is not reported separately;
  // the error report and the failure below cover it.
  if (!last) {
    if (!had_errors) return cli_fail(from_client(last.error()));
  } else if (!last->data) {
    if (!had_errors) return plain_fail("connection closed unexpectedly");
  } else if (options.verbose) {
    VUSK_TRY(write_to(ctx.io.err, "Final response:\n" + lossy_utf8(*last->data) + "\n"));
  }

  std::string report;
  for (const auto& e : send_errors) report += "Send error: " + e + "\n";
  for (const auto& e : got.errors) report += "Receive error: " + e + "\n";
  if (!report.empty()) VUSK_TRY(write_to(ctx.io.err, report));
  VUSK_TRY(write_to(ctx.io.out, fmt::format("Complete: sent {}, received {}\n", sent, got.stored)));
  // The "Complete" line is printed even when there were errors, and the command still fails
  // afterwards.
  if (had_errors) return plain_fail("EXCHANGE completed with errors");
  return {};
}

}  // namespace vusk::cli
