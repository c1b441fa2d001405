#pragma once
// The command handlers the dispatcher calls: the arguments after the
// command word, the global options, and the run's streams and settings.

#include <span>
#include <string>
#include <string_view>

#include "vusk/cli/cli_error.hpp"

namespace vusk::cli {

struct GlobalOptions;
struct RunContext;

CliResult<void> cmd_get(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx);
CliResult<void> cmd_data(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx);
CliResult<void> cmd_list(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx);
CliResult<void> cmd_store(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
CliResult<void> cmd_add(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx);
// Exit status 0 when the two packets' data are equal, 1 when they differ.
CliResult<void> cmd_diff(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx);
// The local key store; never connects.
CliResult<void> cmd_key(std::span<const std::string> args, const GlobalOptions& options,
                        RunContext& ctx);
// One request each: the latest versions below a target, a group's
// members, and removing a packet from the home coordinate index.
CliResult<void> cmd_tips(std::span<const std::string> args, const GlobalOptions& options,
                         RunContext& ctx);
CliResult<void> cmd_members(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx);
CliResult<void> cmd_detach(std::span<const std::string> args, const GlobalOptions& options,
                           RunContext& ctx);
// The headers of a stored packet; over UDP the reply datagram unchanged.
CliResult<void> cmd_headers(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx);
// The versions of one coordinate in the home repository, oldest first.
CliResult<void> cmd_history(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx);
// Route records and resolution: public group and app records, the local
// records of the home repository, join and resolve.
CliResult<void> cmd_route(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
// A local file stored whole or as chunks and a manifest, at the home
// repository.
CliResult<void> cmd_chunk(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
// Setups of ring1 accounts and of groups; the global options do not apply.
CliResult<void> cmd_ring1(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
CliResult<void> cmd_ring2(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
// Live streams, change events and the greeting; each holds its own
// connection. A dry run prints the request and succeeds.
CliResult<void> cmd_stream_pub(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx);
CliResult<void> cmd_stream_sub(std::span<const std::string> args, const GlobalOptions& options,
                               RunContext& ctx);
CliResult<void> cmd_watch(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
CliResult<void> cmd_hello(std::span<const std::string> args, const GlobalOptions& options,
                          RunContext& ctx);
// One change line as `watch --json` prints it, LF included.
std::string watch_json_line(std::string_view line);
// Packets both ways between the home and a remote over TCP.
CliResult<void> cmd_exchange(std::span<const std::string> args, const GlobalOptions& options,
                             RunContext& ctx);
// The global options do not apply to these two.
CliResult<void> cmd_pktmake(std::span<const std::string> args, const GlobalOptions& options,
                            RunContext& ctx);
CliResult<void> cmd_pktcheck(std::span<const std::string> args, const GlobalOptions& options,
                             RunContext& ctx);

}  // namespace vusk::cli
