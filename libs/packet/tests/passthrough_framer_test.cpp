/*
 * Checks that PassthroughFramer returns each piece unchanged, including empty and mark-like text,
 * counts no data, and finishes with empty bytes and an empty hash.
 */
#include "vusk/packet/passthrough_framer.hpp"

#include <gtest/gtest.h>

namespace vusk::packet {
namespace {

TEST(PassthroughFramer, PiecesPassUnchangedAndNothingCloses) {
  PassthroughFramer framer;
  for (std::string_view piece : {std::string_view(""), std::string_view("abc\n"),
                                 std::string_view("\xe2\x8b\xaf\xf0\x9f\x96\xa7: B\n")}) {
    auto out = framer.write_data(piece);
    ASSERT_TRUE(out) << piece;
    EXPECT_EQ(*out, piece);
  }
  EXPECT_EQ(framer.data_len(), 0u);
  auto end = framer.finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->bytes, "");
  EXPECT_EQ(end->hash, "");
}

}  // namespace
}  // namespace vusk::packet
