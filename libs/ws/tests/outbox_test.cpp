// The order in which queued frames leave: control frames never inside a
// data frame.
#include <gtest/gtest.h>

#include "vusk/ws/outbox.hpp"

namespace vusk::ws {
namespace {

// Writes everything, `step` bytes at a time, running `between` after each
// write; gives the bytes in the order they went out.
template <class Between>
std::string write_out(Outbox& box, std::size_t step, Between between) {
  std::string wire;
  while (!box.empty()) {
    const std::string_view next = box.next();
    const std::size_t n = std::min(step, next.size());
    wire.append(next.substr(0, n));
    box.consume(n);
    between();
  }
  return wire;
}

TEST(WsOutbox, ControlQueuedDuringADataFrameFollowsIt) {
  Outbox box;
  box.push_data("DDDDDDDD");
  int writes = 0;
  const std::string wire = write_out(box, 3, [&] {
    if (++writes == 1) box.push_control("p1");
    if (writes == 2) box.push_control("p2");
  });
  EXPECT_EQ(wire, "DDDDDDDDp1p2");
}

// The writer holds the first bytes of a data frame when a pong is queued:
// the frame is already started, however few of its bytes are out.
TEST(WsOutbox, ControlQueuedWhileTheFirstDataBytesAreInFlight) {
  Outbox box;
  box.push_data("DDDDDD");
  std::string wire(box.next().substr(0, 4));
  box.push_control("p");
  box.consume(4);
  wire += write_out(box, 10, [] {});
  EXPECT_EQ(wire, "DDDDDDp");
}

TEST(WsOutbox, ControlQueuedBeforeADataFrameGoesFirst) {
  Outbox box;
  box.push_control("ppp");
  box.push_data("DD");
  box.push_data("EE");
  int writes = 0;
  // A control frame cut by a short write is finished before the data.
  const std::string wire = write_out(box, 2, [&] {
    if (++writes == 3) box.push_control("q");  // between the two data frames
  });
  EXPECT_EQ(wire, "pppDDqEE");
  EXPECT_EQ(box.control_bytes(), 0u);
}

TEST(WsOutbox, NextStaysValidWhileFramesArePushed) {
  Outbox box;
  box.push_control("first");
  const std::string_view next = box.next();
  for (int i = 0; i < 1000; ++i) box.push_control(std::string(100, 'c'));
  EXPECT_EQ(next, "first");
  EXPECT_EQ(box.control_bytes(), 5u + 100000u);
}

TEST(WsOutbox, AFailedWriteKeepsOnlyTheStartedFrame) {
  Outbox box;
  box.push_data("AAAA");
  box.push_data("BBBB");
  EXPECT_EQ(box.next(), "AAAA");
  box.consume(1);
  EXPECT_TRUE(box.inside_data());
  box.drop_unstarted_data();
  box.push_control("p");
  EXPECT_EQ(write_out(box, 10, [] {}), "AAAp");
  box.push_data("CC");
  box.drop_unstarted_data();
  EXPECT_TRUE(box.empty());
}

}  // namespace
}  // namespace vusk::ws
