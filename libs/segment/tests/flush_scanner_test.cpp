/*
 * Tests `FlushScanner`, which cuts a byte stream into data runs and flush marks at each occurrence
 * of a pattern. Bytes that might begin a match are held across `scan` calls until the next input
 * settles them. Each case feeds inputs in order, compares each input's results, then checks how
 * many bytes are held and that they are a prefix of the pattern.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vusk/segment/flush_scanner.hpp"

namespace vusk::segment {
namespace {

// `F` stands for one flush mark and `D` for one data run, to keep the expected lists short.
const ScanResult F = ScanResult::flush();
ScanResult D(std::string bytes) { return ScanResult::data(std::move(bytes)); }

struct ScanCase {
  const char* what;
  std::string pattern;
  std::vector<std::string> inputs;
  std::vector<std::vector<ScanResult>> outputs;  // one list per input
  std::size_t pending;                           // after the last input
};

// Shown by its description, in test names too.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.what; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

// One scanner lives through all of a case's inputs, so bytes held from one input are resolved by
// the next.
TEST_P(Scan, ItemsPerInput) {
  const ScanCase& c = GetParam();
  auto scanner = FlushScanner::create(c.pattern);
  ASSERT_TRUE(scanner);
  ASSERT_EQ(c.inputs.size(), c.outputs.size());
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    EXPECT_EQ(scanner->scan(c.inputs[i]), c.outputs[i]) << c.what << ", input " << i;
  }
  EXPECT_EQ(scanner->pending(), c.pending) << c.what;
  EXPECT_EQ(scanner->pending_bytes(), c.pattern.substr(0, c.pending)) << c.what;
}

// Worked example "held again after a match": "AB" is held, then "ABA" makes "ABABA". The first
// "ABA" matches and gives F, "B" comes out as data, and the final "A" is held, so pending is 1.
// Matches do not overlap: three 0xAA bytes give one flush and hold the last byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(
        ScanCase{"pattern inside", "\xff\xff\xff\xff", {"a\xff\xff\xff\xff" "b"},
                 {{D("a"), F, D("b")}}, 0},
        ScanCase{"split, then completed", "\xff\xff", {"a\xff", "\xff"}, {{D("a")}, {F}}, 0},
        ScanCase{"split, then not completed", "\xff\xff", {"a\xff", "b"},
                 {{D("a")}, {D("\xff" "b")}}, 0},
        ScanCase{"matches do not overlap", "\xaa\xaa", {"\xaa\xaa\xaa"}, {{F}}, 1},
        ScanCase{"empty input keeps what is held", "\xff\xff", {"\xff", ""}, {{}, {}}, 1},
        ScanCase{"the pattern alone", "XY", {"XY"}, {{F}}, 0},
        ScanCase{"patterns in a row", "XY", {"XYXYaXY"}, {{F, F, D("a"), F}}, 0},
        ScanCase{"split over three inputs", "ABC", {"zA", "B", "Cz"}, {{D("z")}, {}, {F, D("z")}},
                 0},
        ScanCase{"held bytes that come out as data", "ABC", {"AB", "ABC"},
                 {{}, {D("AB"), F}}, 0},
        ScanCase{"held again after a match", "ABA", {"AB", "ABA"}, {{}, {F, D("B")}}, 1},
        ScanCase{"only the tail is held", "AB", {"AAA"}, {{D("AA")}}, 1}));

// An empty pattern is refused when the scanner is created, so `scan` is only ever called with a
// pattern of at least one byte.
TEST(FlushScanner, RefusesAnEmptyPattern) {
  auto scanner = FlushScanner::create("");
  ASSERT_FALSE(scanner);
  EXPECT_EQ(scanner.error().message(), "flush pattern must not be empty");
}

}  // namespace
}  // namespace vusk::segment
