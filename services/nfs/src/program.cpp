#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include <spdlog/sinks/stdout_sinks.h>

#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/nfs/embedded.hpp"

namespace vusk::nfs {

namespace {

constexpr int kKeptFreeHeap = 128 << 20;

void print_usage() { std::fwrite(usage_text().data(), 1, usage_text().size(), stderr); }

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

void keep_large_buffers() {
  // Large blocks come from the one heap instead of mappings of their own:
  // a freed chunk packet or outgrown write buffer is reused by the next
  // one rather than unmapped and faulted in again page by page.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  // Keeps two chunk packets' worth of free heap, so the chunks one reading
  // connection drops serve the next one.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
}

int run_service_cli(const std::vector<std::string>& argv, const ServiceHooks& hooks) {
  vusk::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  for (const std::string& a : args) {
    if (!is_valid_utf8(a)) {
      std::fprintf(stderr, "error: argument is not valid UTF-8\n");
      return 1;
    }
  }
  const CommandLine cli = parse_command_line(args, utf8_env);
  if (cli.outcome == CommandLine::Outcome::Help) {
    print_usage();
    return 0;
  }
  if (cli.outcome == CommandLine::Outcome::Error) {
    std::fprintf(stderr, "error: %s\n\n", cli.error.c_str());
    print_usage();
    return 1;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto error = run_service(cli.config, stop, true, std::nullopt, hooks)) {
    std::fprintf(stderr, "error: %s\n", error->c_str());
    return 1;
  }
  return 0;
}

}  // namespace vusk::nfs
