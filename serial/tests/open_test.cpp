// Port open, queue setup and close, with the contention calls and the line's
// virtualisation.
#include <cstring>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

TEST_F(SerialTest, OpenedPortMovesBytesToAPeer) {
  Board& b = addBoard();
  addPort(b, 1, "COM5");
  auto& far = peer(b, 1);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  auto text = buffer(5);
  std::memcpy(text.data(), "hello", 5);
  DWORD written = 0;
  EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortWrite, text.data(), 5u, &written));
  EXPECT_EQ(written, 5u);
  EXPECT_TRUE(runUntil([&] { return far.text() == "hello"; }, now() + 50 * kMilli)) << far.text();
  far.send("abc");
  EXPECT_TRUE(runUntil([&] { return port->QInCount == 3; }, now() + 50 * kMilli));
  EXPECT_TRUE(close(port));
  EXPECT_EQ(record("COM5"), nullptr);
}

}  // namespace
}  // namespace qx::serial::test
