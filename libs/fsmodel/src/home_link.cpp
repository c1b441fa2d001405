/*
 * Holds a connection to the home that is opened lazily and retried once. If a request loses its
 * connection, the reconnect hook is told, the connection is dropped, and the request is sent once
 * more on a fresh connection. The file also maps request commands to their words and splits reply
 * text into non-empty lines.
 */
#include "vusk/fsmodel/home_link.hpp"

#include "vusk/common/fail.hpp"

namespace vusk::fsmodel {

std::string_view HomeRequest::command_word() const {
  switch (command) {
    case Command::Get:
      return "GET";
    case Command::List:
      return "LIST";
    case Command::Add:
      return "ADD";
    case Command::Store:
      return "STORE";
  }
  // Reached only for a value outside the listed enumerators.
  return "GET";
}

HomeLink::HomeLink(std::shared_ptr<HomeConnector> connector, ReconnectHook on_reconnect)
    : connector_(std::move(connector)), on_reconnect_(std::move(on_reconnect)) {}

Result<void> HomeLink::ensure_connected() {
  if (connection_) return {};
  if (!connector_) return fail("no remote configured");
  VUSK_ASSIGN_OR_RETURN(connection_, connector_->connect());
  return {};
}

Result<HomeReply> HomeLink::send(const HomeRequest& request) {
  VUSK_TRY(ensure_connected());
  HomeOutcome first = connection_->send(request);
  if (first.reply) return std::move(first.reply);
  // A timeout is returned without a retry, but the connection is dropped so the next send
  // reconnects.
  if (first.timed_out) {
    connection_.reset();
    return std::move(first.reply);
  }
  // Any other failure leaves the connection in place and is returned as is.
  if (!first.connection_lost) return std::move(first.reply);
  if (on_reconnect_) on_reconnect_(request, first.reply.error());
  connection_.reset();
  VUSK_TRY(ensure_connected());
  HomeOutcome second = connection_->send(request);
  // Only a lost or timed-out second attempt drops the connection.
  if (!second.reply && (second.connection_lost || second.timed_out)) connection_.reset();
  return std::move(second.reply);
}

std::vector<std::string> reply_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // A CR is stripped only before an LF, so a final unterminated line keeps its CR.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped, so "a\r\n\r\nb" gives "a" and "b".
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace vusk::fsmodel
