// The receive path without a kernel queue: the packet a message becomes, and
// the ways the receive loop ends or is woken.
#include "netfilter/receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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
  void note(std::string_view message) noexcept override { notes.emplace_back(message); }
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
  std::vector<std::string> notes;
  std::atomic<int> woken{0};
};

// An arbitrary non-null value that the tests only compare. With nullptr, a handle that was dropped
// on the way would look the same as one passed through.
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

// Version nibble 4 alone selects IPv4; every other value tried falls to IPv6, including 0, 5 and
// 15, which are not IPv6 versions. 0x4f shows that the header length nibble plays no part.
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
  EXPECT_EQ(receive_loop(nullptr, fds[0], {nullptr, -1}, {}, stopped), ENOTSOCK);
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
    return receive_loop(nullptr, fds[0], {nullptr, -1}, {}, stopped);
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
  QueueCounters counts;
  QueueContext queue{&r, &counts, nullptr};
  QueueContext* const queues[] = {&queue};
  auto result = std::async(std::launch::async, [&] {
    return receive_loop(nullptr, fds[0], {&flag, wake}, queues, stopped);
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

// Records verdict messages as text, "A..2" for every queued packet up to 2.
class Messages final : public VerdictSink {
 public:
  bool one(std::uint32_t id, Verdict v, std::span<const std::uint8_t>) noexcept override {
    sent.push_back((v == Verdict::accept ? "A" : "D") + std::to_string(id));
    return true;
  }
  bool up_to(std::uint32_t last_id, Verdict) noexcept override {
    sent.push_back("A.." + std::to_string(last_id));
    return true;
  }
  std::vector<std::string> sent;
};

// A packet message for queue 7, which this handle never bound: the library
// takes it and hands nothing over.
std::vector<char> packet_message_for_unbound_queue() {
  // The header attribute: 4 bytes of attribute header, 7 of packet header,
  // padded to 12.
  constexpr std::size_t kAttrBytes = sizeof(nlattr) + 7;
  std::vector<char> m(NLMSG_HDRLEN + sizeof(nfgenmsg) + 12, 0);
  nlmsghdr h{static_cast<std::uint32_t>(m.size()), (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET, 0,
             0, 0};
  std::memcpy(m.data(), &h, sizeof h);
  nfgenmsg g{AF_INET, NFNETLINK_V0, htons(7)};
  std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
  const nlattr a{static_cast<std::uint16_t>(kAttrBytes), NFQA_PACKET_HDR};
  std::memcpy(m.data() + NLMSG_HDRLEN + sizeof g, &a, sizeof a);
  return m;
}

// A batch may only reach packets that were judged: a read whose packet never
// reached the handler, or a message cut by the read, sends the run before it
// and stops batching for good, said once through the handler.
TEST(ReceiveLoop, AReadWhosePacketIsNotHandedOverStopsBatching) {
  struct Case {
    std::string name;
    std::vector<char> message;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"not_handed_over", packet_message_for_unbound_queue(),
       "a packet message the library did not hand over"},
      {"cut", std::vector<char>(kReceiveBufferBytes + 1, 0),
       "a read held a cut message or more than one packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nfq_handle* h = nfq_open();
    ASSERT_NE(h, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int size = 1 << 20;
    ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::send(fds[1], c.message.data(), c.message.size(), 0),
              static_cast<ssize_t>(c.message.size()));
    ::close(fds[1]);  // then the end of the stream ends the loop

    Recorder r;
    QueueCounters counts;
    Messages sink;
    VerdictBatch batch(sink);
    batch.accept(1);
    batch.accept(2);
    QueueContext queue{&r, &counts, &batch};
    QueueContext* const queues[] = {&queue};
    bool stopped = true;
    EXPECT_EQ(receive_loop(h, fds[0], {nullptr, -1}, queues, stopped), EPIPE);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_FALSE(batch.batching());
    EXPECT_EQ(sink.sent, std::vector<std::string>{"A..2"});
    batch.accept(3);
    batch.accept(4);
    EXPECT_EQ(sink.sent, (std::vector<std::string>{"A..2", "A3", "A4"}));
    EXPECT_EQ(
        r.notes,
        std::vector<std::string>{
            "[handle_packets] From now on this queue gives every verdict on its own: " + c.why});
    ::close(fds[0]);
    nfq_close(h);
  }
}

}  // namespace
}  // namespace netfilter
