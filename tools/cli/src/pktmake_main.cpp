/*
 * Drives pktmake from the command line. pktmake_main handles help and version in the first
 * argument and passes a lone existing path through. Otherwise it takes an optional mode word
 * followed by options, which read_options turns into PktmakeOptions and build hands to the pktmake
 * functions. Each failure is written to standard error as an error report and gives exit status 1.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "vusk/common/error_report.hpp"
#include "vusk/cli/pktmake.hpp"
#include "vusk/cli/programs.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/options.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::cli {
namespace {

using pktmake::Mode;
using pktmake::PktmakeOptions;

OptionSet option_set() {
  OptionSet set;
  set.optopt("f", "file", "Read data from file", "FILE");
  set.optopt("g", "group", "Set Group", "GROUP");
  set.optopt("a", "app", "Set App", "APP");
  set.optopt("l", "location", "Set Location", "LOCATION");
  set.optopt("t", "tai", "Set TAI timestamp", "TAI");
  set.optopt("k", "key", "Signing key (&.xxx.H3)", "KEY");
  set.optmulti("H", "header", "Add custom header", "HEADER");
  set.optflag("S", "stream", "Output in trailer format");
  set.optopt("", "max-size", "Max data size for streaming", "SIZE");
  set.optflag("h", "help", "Show help");
  set.optflag("V", "version", "Show version");
  return set;
}

// Any entry that stat can see counts, not only regular files.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "--blob" is accepted as a spelling of blob; the other modes have only the bare word.
std::optional<Mode> mode_word(std::string_view word) {
  if (word == "blob" || word == "--blob") return Mode::Blob;
  if (word == "plex") return Mode::Plex;
  if (word == "seal") return Mode::Seal;
  return std::nullopt;
}

// The first of: the option, the coordinate's part, the environment, the default.
std::string pick(const std::optional<std::string>& option, const std::optional<std::string>& part,
                 const EnvLookup& env, std::string_view variable, std::string_view fallback) {
  if (option) return *option;
  if (part) return *part;
  if (auto value = env(variable)) return *value;
  return std::string(fallback);
}

// Fills the options from the arguments after the mode word.
Result<PktmakeOptions> read_options(const Matches& matches, std::optional<Mode> mode,
                                    const EnvLookup& env) {
  PktmakeOptions options;
  // Without a mode word, giving -k selects Seal and anything else selects Plex.
  options.mode = mode.value_or(matches.opt_present("key") ? Mode::Seal : Mode::Plex);

  // Group and app come from a coordinate when not empty there; the
  // location whenever there is a coordinate.
  std::optional<std::string> group, app, location;
  const auto& free = matches.free();
  // Only a first free argument beginning with "//" is read as a coordinate.
  if (!free.empty() && free.front().size() >= 2 && free.front().starts_with("//")) {
    auto urc = packet::URC::parse(free.front());
    if (!urc) return fail("invalid coordinate: {}", urc.error().full());
    packet::UrcParts parts = urc->parts();
    if (!parts.group.empty()) group = std::move(parts.group);
    if (!parts.app.empty()) app = std::move(parts.app);
    // An empty group or app counts as absent and falls through to VUSK_GROUP, VUSK_APP or the
    // defaults, but the location is kept as given. E.g. "-g x //g/a/loc" gives group x, app a,
    // location loc.
    location = std::move(parts.location);
  }
  options.group = pick(matches.opt_str("group"), group, env, "VUSK_GROUP", "u");
  options.app = pick(matches.opt_str("app"), app, env, "VUSK_APP", "index");
  options.location = pick(matches.opt_str("location"), location, env, "VUSK_LOCATION", "root");

  options.tai = matches.opt_str("tai");
  options.key = matches.opt_str("key");
  // Each -H text is parsed in order, and the first bad one ends the run.
  for (const std::string& text : matches.opt_strs("header")) {
    VUSK_ASSIGN_OR_RETURN(auto header, pktmake::parse_header(text));
    options.headers.push_back(std::move(header));
  }
  if (auto size = matches.opt_str("max-size")) {
    VUSK_ASSIGN_OR_RETURN(options.max_size, pktmake::parse_size(*size));
  }
  options.stream = matches.opt_present("stream");
  return options;
}

Result<void> build(const PktmakeOptions& options, const std::optional<std::string>& file,
                   StdIo& io) {
  VUSK_ASSIGN_OR_RETURN(auto input, pktmake::get_input(file, io.in));
  // The streaming path validates inside create_packet_streaming before any input is read.
  if (options.stream) return pktmake::create_packet_streaming(options, *input, io.out);
  // Options first, so that a mistake fails before the input is read.
  VUSK_TRY(options.validate());
  VUSK_ASSIGN_OR_RETURN(const std::string data, pktmake::read_whole_input(*input));
  VUSK_ASSIGN_OR_RETURN(const std::string packet, pktmake::create_packet(options, data));
  VUSK_TRY(io.out.write(packet));
  return io.out.flush();
}

// Always returns 1; a failure while writing to standard error is ignored.
int report_failure(StdIo& io, const Error& error) {
  (void)io.err.write(format_error_report(error) + "\n");
  return 1;
}

// Help or version, exit status 0 unless writing them fails.
int print(StdIo& io, const Result<void>& written) {
  return written ? 0 : report_failure(io, written.error());
}

}  // namespace

// An unset variable and a value that is not valid UTF-8 both read as absent, so pick falls through
// to the next source.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

int pktmake_main(std::span<const std::string> args, StdIo& io, const EnvLookup& env,
                 std::string_view version_text) {
  // Here help and version count only as the first argument; after a mode word, the option parser
  // finds help again.
  if (args.empty()) return print(io, pktmake::print_help(io.out));
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") return print(io, pktmake::print_help(io.out));
  if (first == "-V" || first == "--version") {
    return print(io, io.out.write(fmt::format("pktmake {}\n", version_text)));
  }

  // A single argument that names an existing entry is passed through. E.g. a lone "plex" is read
  // as a file, not as a mode, when a file of that name exists.
  if (args.size() == 1 && (first.empty() || first.front() != '-') && entry_exists(first)) {
    auto bytes = pktmake::passthrough(first);
    if (!bytes) return report_failure(io, bytes.error());
    auto written = io.out.write(*bytes);
    if (written) written = io.out.flush();
    return written ? 0 : report_failure(io, written.error());
  }

  std::optional<Mode> mode = mode_word(first);
  std::span<const std::string> rest = args;
  // Without a mode word, a first argument starting with "-" or "/" is taken as an option or
  // coordinate, and the mode is chosen later. Anything else, including the empty text, is an
  // unknown mode: help goes to standard output and the status is 1.
  if (mode) {
    rest = args.subspan(1);
  } else if (first.empty() || (first.front() != '-' && first.front() != '/')) {
    (void)io.err.write(fmt::format("Unknown mode: {}\n", first));
    (void)pktmake::print_help(io.out);
    return 1;
  }

  auto matches = option_set().parse(rest);
  if (!matches) return report_failure(io, matches.error());
  if (matches->opt_present("help")) return print(io, pktmake::print_help(io.out));

  auto options = read_options(*matches, mode, env);
  if (!options) return report_failure(io, options.error());
  auto built = build(*options, matches->opt_str("file"), io);
  return built ? 0 : report_failure(io, built.error());
}

}  // namespace vusk::cli
