// The receive path without a kernel queue: the packet copy behind the hand-off
// and the ways the receive loop ends.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/receive.h"
#include "test_support.h"

namespace netfilter {
namespace {

struct FirstByteCase {
  std::string name;
  std::uint8_t first;
  packet::FirstLayer expected;
};

class CopyPacketTest : public testing::TestWithParam<FirstByteCase> {};

TEST_P(CopyPacketTest, DecodesFromTheVersionNibbleOnAPrivateCopy) {
  const FirstByteCase& c = GetParam();
  std::vector<std::uint8_t> wire = {c.first, 0x00, 0x00, 0x1c, 0xab, 0xcd};
  std::mutex mu;
  auto* const qh = reinterpret_cast<nfq_q_handle*>(0x1000);

  std::optional<NFPacket> p = copy_packet(258, wire.data(), wire.size(), qh, &mu);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Packet.first_layer(), c.expected);
  EXPECT_EQ(p->id, 258u);
  EXPECT_EQ(p->qh, qh);
  EXPECT_EQ(p->verdict_mu, &mu);

  // The library's buffer is reused by the next read: the view must not see it.
  const std::vector<std::uint8_t> sent = wire;
  wire.assign(wire.size(), 0xee);
  const packet::bytes_view bytes = p->Packet.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), sent);
}

INSTANTIATE_TEST_SUITE_P(
    FirstByte, CopyPacketTest,
    testing::Values(FirstByteCase{"ipv4_0x45", 0x45, packet::FirstLayer::ipv4},
                    FirstByteCase{"ipv4_0x4f", 0x4f, packet::FirstLayer::ipv4},
                    FirstByteCase{"ipv6_0x60", 0x60, packet::FirstLayer::ipv6},
                    FirstByteCase{"zero_is_ipv6", 0x00, packet::FirstLayer::ipv6},
                    FirstByteCase{"nibble_5_is_ipv6", 0x50, packet::FirstLayer::ipv6},
                    FirstByteCase{"nibble_f_is_ipv6", 0xf0, packet::FirstLayer::ipv6},
                    FirstByteCase{"low_nibble_4_is_ipv6", 0x04, packet::FirstLayer::ipv6}),
    test_support::case_name{});

TEST(RunTest, FailedReadEndsTheLoopWithItsErrno) { EXPECT_EQ(netfilter::Run(nullptr, -1), EBADF); }

TEST(RunTest, EmptyReadEndsTheLoop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ::close(fds[1]);  // the next read returns 0
  // The loop must return at all; errno is whatever the earlier calls left.
  auto done = std::async(std::launch::async, [&] { return netfilter::Run(nullptr, fds[0]); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(fds[0]);
}

// A loop that waits for a message leaves when its queue is closed.
TEST(ReceiveLoopTest, StopEndsAWaitingLoop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  std::atomic<bool> flag{false};
  bool stopped = false;
  const int wake = ::eventfd(0, 0);
  ASSERT_GE(wake, 0);
  auto result = std::async(std::launch::async, [&] {
    return receive_loop(nullptr, fds[0], {&flag, wake}, stopped);
  });
  // Waiting on an empty socket: the loop keeps waiting, and stays in its poll.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  flag = true;
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(stopped);
  ::close(wake);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace netfilter
