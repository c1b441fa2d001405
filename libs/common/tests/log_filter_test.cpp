// Which loggers a "name=level" entry reaches.
#include <gtest/gtest.h>

#include <cstdlib>

#include <spdlog/sinks/null_sink.h>

#include "vusk/common/log.hpp"

namespace vusk::log {
namespace {

TEST(LogFilter, AnEntryReachesItsNameAndTheNamesBelowIt) {
  ::unsetenv("SPDLOG_LEVEL");
  const auto before = get("vuskd::early");  // made before the install
  install(std::make_shared<spdlog::sinks::null_sink_mt>(),
          "warn,vuskd=debug,vuskd::socket=error,vusk=trace,vuskd::udp=bogus");
  struct Case {
    const char* name;
    Level passes;
    Level refused;
  };
  const Case cases[] = {
      {"vuskd", Level::Debug, Level::Trace},
      {"vuskd::early", Level::Debug, Level::Trace},
      {"vuskd::instance", Level::Debug, Level::Trace},
      {"vuskd::socket", Level::Error, Level::Warn},
      {"vuskd::socket::ws", Level::Error, Level::Warn},
      {"vuskd::udp", Level::Debug, Level::Trace},  // its own entry has no known level
      {"vuskdx", Level::Warn, Level::Info},        // not below "vuskd"
      {"vusk_packet", Level::Warn, Level::Info},   // not below "vusk"
      {"vusk::x", Level::Trace, Level::Trace},
  };
  for (const Case& c : cases) {
    const auto logger = get(c.name);
    EXPECT_TRUE(enabled(*logger, c.passes)) << c.name;
    if (c.refused != c.passes) {
      EXPECT_FALSE(enabled(*logger, c.refused)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vusk::log
