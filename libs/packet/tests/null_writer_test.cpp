/*
 * Checks the null packet writer. It returns no bytes while data is written, and finish frames the
 * mark line with hash "0.H3", the extra headers in given order, Data-Length, a blank line and the
 * data, then resets the writer. new_frame builds the same frame in one call, and both refuse data
 * over kMaxNullData.
 */
#include "vusk/packet/null_writer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vusk/packet/limits.hpp"
#include "vusk/packet/read.hpp"

namespace vusk::packet {
namespace {

const std::string kMarkLine = "\xF0\x9F\x96\xA7: 0.H3\n";

TEST(NullWriter, FramesWholeRepliesInNormalForm) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"two bytes", "OK", kMarkLine + "Data-Length: 2\n\nOK"},
      {"empty", "", kMarkLine + "Data-Length: 0\n\n"},
      {"data with blank lines", "a\n\nb", kMarkLine + "Data-Length: 4\n\na\n\nb"},
  };
  for (const Case& c : cases) {
    NullWriter writer;
    // write_data emits nothing, so the whole frame comes from finish.
    ASSERT_EQ(writer.write_data(c.data).value(), "") << c.name;
    const FrameEnd end = writer.finish().value();
    EXPECT_EQ(end.bytes, c.want) << c.name;
    EXPECT_EQ(end.hash, "0.H3") << c.name;
    EXPECT_TRUE(read_packet_view(end.bytes)) << c.name;
    EXPECT_EQ(NullWriter::new_frame(c.data).value(), c.want) << c.name;
  }
}

TEST(NullWriter, WritesExtraHeadersInOrderAndForgetsEverythingAtFinish) {
  NullWriter writer({{"Z", "1"}, {"A", "2"}});
  ASSERT_TRUE(writer.write_data("x"));
  ASSERT_TRUE(writer.write_data("y"));
  EXPECT_EQ(writer.data_len(), 2u);
  // Extra headers keep their given order, Z before A, rather than being sorted.
  EXPECT_EQ(writer.finish()->bytes, kMarkLine + "Z: 1\nA: 2\nData-Length: 2\n\nxy");
  EXPECT_EQ(writer.data_len(), 0u);
  // Finish drops the extra headers as well as the data: the second frame has no Z or A lines.
  EXPECT_EQ(writer.finish()->bytes, kMarkLine + "Data-Length: 0\n\n");
}

TEST(NullWriter, TakesAtMost34MiBAndKeepsTheBufferOnRefusal) {
  NullWriter writer;
  ASSERT_TRUE(writer.write_data(std::string(kMaxNullData - 1, 'a')));
  // After kMaxNullData - 1 bytes, two more overflow. The refused write leaves the buffer as it
  // was, so a single byte still fits exactly.
  const auto refused = writer.write_data("bc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Data size exceeds 34 MiB limit");
  EXPECT_EQ(writer.data_len(), kMaxNullData - 1);
  ASSERT_TRUE(writer.write_data("b"));
  EXPECT_EQ(writer.data_len(), kMaxNullData);

  EXPECT_TRUE(NullWriter::new_frame(std::string(kMaxNullData, 'a')));
  const auto too_big = NullWriter::new_frame(std::string(kMaxNullData + 1, 'a'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "Data size exceeds 34 MiB limit");
}

}  // namespace
}  // namespace vusk::packet
