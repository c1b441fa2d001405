// The home link's handling of a send that ran out of time, and the
// deadline setting.
#include "tree_fixture.hpp"
#include "vusk/fsmodel/home_deadline.hpp"

namespace vusk::fsmodel {
namespace {

using namespace testing;

HomeOutcome timed_out() {
  HomeOutcome out{Unexpected(Error("no answer from the home within 2 s")), true};
  out.timed_out = true;
  return out;
}

// A send past its deadline fails at once, without the resend a lost
// connection gets (the home may yet act on it); the next call connects
// afresh and is served.
TEST(HomeLinkDeadline, TimedOutSendIsNotResent) {
  Home home;
  int reconnects = 0;
  HomeLink link(std::make_shared<HomeConnectorFake>(home),
                [&](const HomeRequest&, const Error&) { ++reconnects; });
  home.answers["LIST"] = {timed_out()};
  auto first = link.send({HomeRequest::Command::List, "//g/", {}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no answer from the home within 2 s");
  EXPECT_EQ(first.error().code(), ErrorCode::Unspecified);  // EIO, not ENOENT or EACCES
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(home.sent.size(), 1u);
  EXPECT_EQ(reconnects, 0);
  ASSERT_TRUE(link.send({HomeRequest::Command::List, "//g/", {}}));
  EXPECT_EQ(home.connects, 2);
}

TEST(HomeDeadlineSetting, Parses) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<milliseconds>>> cases = {
      {std::nullopt, milliseconds(30000)},
      {"", milliseconds(30000)},
      {"2", milliseconds(2000)},
      {"0.25", milliseconds(250)},
      {"1.5", milliseconds(1500)},
      {"86400", milliseconds(86400000)},
      {"0", std::nullopt},
      {"0.000", std::nullopt},
      {"-1", std::nullopt},
      {"1.2345", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"5s", std::nullopt},
      {"86401", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_home_deadline(text);
    const std::string label(text.value_or("<unset>"));
    if (want) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(),
                "invalid VUSK_HOME_TIMEOUT '" + label + "': expected seconds, such as 30 or 2.5");
    }
  }
  EXPECT_EQ(deadline_text(std::chrono::milliseconds(30000)), "30 s");
  EXPECT_EQ(deadline_text(std::chrono::milliseconds(2500)), "2.5 s");
  EXPECT_EQ(deadline_text(std::chrono::milliseconds(250)), "250 ms");
}

}  // namespace
}  // namespace vusk::fsmodel
