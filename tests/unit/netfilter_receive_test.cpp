// The receive path without a kernel queue: the packet a message becomes, and
// the ways the receive loop ends or is woken.
#include "netfilter/receive.h"

#include <gtest/gtest.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "test_support.h"

namespace netfilter {
namespace {

using namespace std::chrono_literals;

// Records what it was given; gives no verdict (there is no queue).
class Recorder final : public PacketHandler {
 public:
  void on_wake() noexcept override { woken.fetch_add(1); }
  void handle(NFPacket& p) noexcept override {
    seen.push_back({p.view.bytes().data(), p.view.bytes().size(), p.view.first_layer(), p.id, p.qh,
                    p.truncated_from, p.checksum_not_ready, p.checksum_not_verified, p.gso});
  }
  struct Seen {
    const std::uint8_t* data;
    std::size_t size;
    packet::FirstLayer first;
    std::uint32_t id;
    nfq_q_handle* qh;
    std::uint32_t truncated_from;
    bool not_ready, not_verified, gso;
  };
  std::vector<Seen> seen;
  std::atomic<int> woken{0};
};

auto* const kFakeQh = reinterpret_cast<nfq_q_handle*>(0x1000);

struct FirstByteCase {
  std::string name;
  std::uint8_t first;
  packet::FirstLayer expected;
};

class DeliverFirstLayer : public testing::TestWithParam<FirstByteCase> {};

// The handler judges the bytes where the read put them: no copy.
TEST_P(DeliverFirstLayer, ViewsTheMessageInPlaceFromTheVersionNibble) {
  const FirstByteCase& c = GetParam();
  std::vector<std::uint8_t> wire = {c.first, 0x00, 0x00, 0x1c, 0xab, 0xcd};
  Recorder r;
  QueueCounters counts;
  QueueContext ctx{&r, &counts, nullptr};
  deliver(ctx, kFakeQh, 258, wire.data(), static_cast<std::int32_t>(wire.size()), 0, 0);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].data, wire.data());
  EXPECT_EQ(r.seen[0].size, wire.size());
  EXPECT_EQ(r.seen[0].first, c.expected);
  EXPECT_EQ(r.seen[0].id, 258u);
  EXPECT_EQ(r.seen[0].qh, kFakeQh);
  EXPECT_EQ(counts.received.get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstByte, DeliverFirstLayer,
    testing::Values(FirstByteCase{"ipv4_0x45", 0x45, packet::FirstLayer::ipv4},
                    FirstByteCase{"ipv4_0x4f", 0x4f, packet::FirstLayer::ipv4},
                    FirstByteCase{"ipv6_0x60", 0x60, packet::FirstLayer::ipv6},
                    FirstByteCase{"zero_is_ipv6", 0x00, packet::FirstLayer::ipv6},
                    FirstByteCase{"nibble_5_is_ipv6", 0x50, packet::FirstLayer::ipv6},
                    FirstByteCase{"nibble_f_is_ipv6", 0xf0, packet::FirstLayer::ipv6},
                    FirstByteCase{"low_nibble_4_is_ipv6", 0x04, packet::FirstLayer::ipv6}),
    test_support::CaseName{});

TEST(Deliver, CarriesTheSkbFlagsAndATruncationOnlyWhenTheCopyIsShort) {
  struct Case {
    std::uint32_t skb_info;
    std::uint32_t full_length;
    bool not_ready, not_verified, gso;
    std::uint32_t truncated_from;
  };
  std::vector<std::uint8_t> wire(40, 0x45);
  for (const Case& c : {
           Case{0, 0, false, false, false, 0},
           Case{NFQA_SKB_CSUMNOTREADY, 0, true, false, false, 0},
           Case{NFQA_SKB_CSUM_NOTVERIFIED, 0, false, true, false, 0},
           Case{NFQA_SKB_GSO | NFQA_SKB_CSUMNOTREADY, 70000, true, false, true, 70000},
           Case{0, 40, false, false, false, 0},  // captured length equal to the copy
       }) {
    SCOPED_TRACE(testing::Message() << "skb_info " << c.skb_info << " full " << c.full_length);
    Recorder r;
    QueueCounters counts;
    QueueContext ctx{&r, &counts, nullptr};
    deliver(ctx, kFakeQh, 1, wire.data(), static_cast<std::int32_t>(wire.size()), c.full_length,
            c.skb_info);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].not_ready, c.not_ready);
    EXPECT_EQ(r.seen[0].not_verified, c.not_verified);
    EXPECT_EQ(r.seen[0].gso, c.gso);
    EXPECT_EQ(r.seen[0].truncated_from, c.truncated_from);
  }
}

TEST(ReceiveLoop, AFailedReadEndsTheLoopWithItsErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // recv on a pipe: ENOTSOCK
  bool stopped = true;
  EXPECT_EQ(receive_loop(nullptr, fds[0], {nullptr, -1, nullptr}, nullptr, stopped), ENOTSOCK);
  EXPECT_FALSE(stopped);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ReceiveLoop, AnEmptyReadEndsTheLoop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ::close(fds[1]);  // the next read returns 0
  bool stopped = true;
  auto done = std::async(std::launch::async, [&] {
    return receive_loop(nullptr, fds[0], {nullptr, -1, nullptr}, nullptr, stopped);
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), EPIPE);
  EXPECT_FALSE(stopped);
  ::close(fds[0]);
}

// An idle loop waits in poll; each signal of its eventfd calls Woken, and the
// stop flag with a signal ends it.
TEST(ReceiveLoop, AWaitingLoopIsWokenAndStopped) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  std::atomic<bool> flag{false};
  bool stopped = false;
  const int wake = ::eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  Recorder r;
  auto result = std::async(std::launch::async, [&] {
    return receive_loop(nullptr, fds[0], {&flag, wake, &r}, nullptr, stopped);
  });
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);

  const std::uint64_t one = 1;
  for (int expected = 1; expected <= 2; ++expected) {
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (r.woken.load() < expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r.woken.load(), expected);
  }
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout) << "a wake-up alone goes on";

  flag = true;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(stopped);
  ::close(wake);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace netfilter
