// Queue lifecycle and hand-off against the real kernel. The process moves into
// a network namespace of its own before the first test, so these tests never
// see or touch the host's queues; the namespace ends with the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/nfqueue.h"
#include "netfilter/registry.h"

namespace netfilter {
namespace {

using namespace std::chrono_literals;

// UDP to 127.0.0.1:9999 goes through this queue (rule set up below).
constexpr std::uint16_t served_queue = 2000;
constexpr std::uint16_t served_port = 9999;
// Queues that no rule feeds.
constexpr std::uint16_t idle_queue = 3000;
constexpr std::uint32_t max_packets = 100;
constexpr std::uint32_t copy_range = 0xffff;

class PrivateNetns : public testing::Environment {
 public:
  void SetUp() override {
    // Before any test starts a thread: threads inherit the namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // Sanitizer runtimes start a helper thread along with the first thread;
    // let that happen here, so that the tests count only their own threads.
    std::thread([] {}).join();
    isolated = true;
    if (std::system("ip link set lo up") != 0 ||
        std::system("iptables -A OUTPUT -o lo -p udp --dport 9999 -j NFQUEUE --queue-num 2000") !=
            0) {
      problem = "no loopback traffic into queue 2000 (ip or iptables failed)";
      return;
    }
    steered = true;
  }

  bool isolated = false;  // in a namespace of its own
  bool steered = false;   // and UDP to the served port goes into the served queue
  std::string problem;
};

PrivateNetns* const netns =
    static_cast<PrivateNetns*>(testing::AddGlobalTestEnvironment(new PrivateNetns));

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_fds() { return count_entries("/proc/self/fd"); }
std::size_t threads() { return count_entries("/proc/self/task"); }

std::size_t table_size() {
  std::shared_lock lock(theTabeLock);
  return theTable.size();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The kernel's view of one queue of this namespace.
struct queue_stats {
  unsigned waiting;      // packets without a verdict
  unsigned id_sequence;  // packets queued so far
};

std::optional<queue_stats> stats_of(std::uint16_t queue) {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  unsigned num, portid, total, mode, range, dropped, user_dropped, seq;
  int one;
  while (in >> num >> portid >> total >> mode >> range >> dropped >> user_dropped >> seq >> one) {
    if (num == queue) return queue_stats{total, seq};
  }
  return std::nullopt;
}

// Waits until the kernel has queued `sent` packets and none of them waits for
// a verdict any more.
bool all_judged(std::uint16_t queue, unsigned sent) {
  return wait_until([&] {
    const std::optional<queue_stats> s = stats_of(queue);
    return s && s->id_sequence >= sent && s->waiting == 0;
  });
}

// A sender and the receiver on the served port.
class Udp {
 public:
  Udp() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(served_port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(rx_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0;
  }
  ~Udp() {
    ::close(rx_);
    ::close(tx_);
  }
  bool ok() const { return rx_ >= 0 && tx_ >= 0 && bound_; }

  // Never waits: packets held in a queue keep their bytes charged to the
  // sender, whose buffer may then be full.
  void send(const std::string& payload) {
    ::sendto(tx_, payload.data(), payload.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{rx_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(rx_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  bool bound_ = false;
  sockaddr_in to_{};
};

// A handler thread that takes one packet from a queue.
class OneShotHandler {
 public:
  explicit OneShotHandler(common::Chan<NFPacket>& packets)
      : packets_(packets), thread_([this] {
          std::optional<NFPacket> p;
          packets_.recv(p);
          promise_.set_value(std::move(p));
        }) {}
  ~OneShotHandler() {
    if (future_.valid() && !taken(0ms)) packets_.close();  // frees the thread
    thread_.join();
  }

  bool taken(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  std::optional<NFPacket> take() { return future_.get(); }

 private:
  common::Chan<NFPacket>& packets_;
  std::promise<std::optional<NFPacket>> promise_;
  std::future<std::optional<NFPacket>> future_ = promise_.get_future();
  std::thread thread_;
};

// Datagrams that arrive before the handler waits are dropped, so keep sending
// until it has taken one. Returns the number sent, 0 when none was taken.
unsigned send_until_taken(OneShotHandler& handler, Udp& udp, const std::string& payload) {
  for (unsigned sent = 1; sent <= 100; ++sent) {
    udp.send(payload);
    if (handler.taken(50ms)) return sent;
  }
  return 0;
}

// The UDP payload of an IPv4 packet.
std::string udp_payload(packet::bytes_view b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return {};
  const std::size_t udp_at = (b[0] & 0x0fu) * 4u;
  if (b.size() < udp_at + 8 || b[9] != IPPROTO_UDP) return {};
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(udp_at + 8), b.end());
}

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!netns->isolated) GTEST_SKIP() << netns->problem;
  }

  static std::unique_ptr<NFQueue> open(std::uint16_t number) {
    auto q = NewNFQueue(number, max_packets, copy_range);
    EXPECT_TRUE(q.has_value()) << q.error();
    return q ? std::move(*q) : nullptr;
  }
};

// Tests that send packets through the served queue.
class TrafficTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (!IsSkipped() && !netns->steered) GTEST_SKIP() << netns->problem;
  }
};

TEST_F(QueueTest, CreationRegistersAndCloseReleasesEverything) {
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();

  std::unique_ptr<NFQueue> q = open(idle_queue);
  ASSERT_TRUE(q);
  const std::optional<queue_entry> entry = lookup_queue(q->Idx());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->packets, &q->GetPackets());
  EXPECT_TRUE(stats_of(idle_queue).has_value()) << "bound in the kernel";
  EXPECT_EQ(threads(), threads_before + 1) << "its receive thread runs";

  auto taker = std::async(std::launch::async, [&] {
    std::optional<NFPacket> p;
    return q->GetPackets().recv(p);
  });
  std::this_thread::sleep_for(20ms);  // usually parked in recv by now
  testing::internal::CaptureStderr();
  q->Close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no termination line after Close";

  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready) << "Close frees a waiting taker";
  EXPECT_FALSE(taker.get()) << "and the channel is closed";
  EXPECT_FALSE(lookup_queue(q->Idx()).has_value());
  EXPECT_FALSE(stats_of(idle_queue).has_value()) << "unbound in the kernel";
  EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }));
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(QueueTest, SecondBindingOfANumberFailsAndLeavesNothingBehind) {
  std::unique_ptr<NFQueue> first = open(idle_queue);
  ASSERT_TRUE(first);
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();
  const std::size_t entries_before = table_size();

  auto second = NewNFQueue(idle_queue, max_packets, copy_range);
  ASSERT_FALSE(second.has_value());
  const std::string& text = second.error();
  EXPECT_TRUE(text.starts_with("Error binding to queue: ")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find("<nil>"), std::string::npos) << "the kernel's refusal sets errno: " << text;

  EXPECT_EQ(table_size(), entries_before);
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(threads(), threads_before);
  EXPECT_TRUE(lookup_queue(first->Idx()).has_value()) << "the holder keeps its entry";
  EXPECT_TRUE(stats_of(idle_queue).has_value()) << "and its binding";
}

TEST_F(QueueTest, CreateCloseCyclesLeakNothing) {
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();
  const std::size_t entries_before = table_size();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<NFQueue> q = open(idle_queue);
    ASSERT_TRUE(q);
    if (i % 2 == 0) q->Close();  // otherwise the destructor closes it
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(table_size(), entries_before);
  EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }));
}

TEST_F(TrafficTest, ClosingOneQueueLeavesTheOtherWorking) {
  std::unique_ptr<NFQueue> served = open(served_queue);
  std::unique_ptr<NFQueue> other = open(idle_queue);
  ASSERT_TRUE(served && other);
  EXPECT_NE(served->Idx(), other->Idx());

  other->Close();
  EXPECT_FALSE(lookup_queue(other->Idx()).has_value());
  ASSERT_TRUE(lookup_queue(served->Idx()).has_value());

  Udp udp;
  ASSERT_TRUE(udp.ok());
  OneShotHandler handler(served->GetPackets());
  ASSERT_NE(send_until_taken(handler, udp, "hello"), 0u);
  std::optional<NFPacket> p = handler.take();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->qh, served->Qh());
  EXPECT_EQ(p->Packet.first_layer(), packet::FirstLayer::ipv4);
  EXPECT_EQ(udp_payload(p->Packet.bytes()), "hello");

  p->SetVerdict(NF_ACCEPT);
  EXPECT_EQ(udp.receive(2s), "hello");
}

// Messages far beyond 4096 bytes must be read whole, or their packets would
// never get a verdict. The kernel caps the copy a little below 65535 bytes;
// the verdict still covers the whole packet.
TEST_F(TrafficTest, LargestPacketsAreReadWhole) {
  std::unique_ptr<NFQueue> q = open(served_queue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());
  // 60000 fits the copy; 65507 is the largest UDP payload over IPv4.
  for (const std::size_t payload_bytes : {std::size_t{60000}, std::size_t{65507}}) {
    SCOPED_TRACE(payload_bytes);
    const std::string payload(payload_bytes, 'x');
    const std::size_t packet_bytes = payload_bytes + 28;  // IPv4 and UDP headers

    OneShotHandler handler(q->GetPackets());
    ASSERT_NE(send_until_taken(handler, udp, payload), 0u);
    std::optional<NFPacket> p = handler.take();
    ASSERT_TRUE(p.has_value());
    const std::size_t copied = p->Packet.bytes().size();
    EXPECT_LE(copied, packet_bytes);
    EXPECT_GE(copied, std::min<std::size_t>(packet_bytes, 65000));
    EXPECT_EQ(udp_payload(p->Packet.bytes()), payload.substr(0, copied - 28));
    p->SetVerdict(NF_ACCEPT);
    EXPECT_EQ(udp.receive(2s), payload);
  }
}

TEST_F(TrafficTest, ReplacementBytesReachTheReceiver) {
  std::unique_ptr<NFQueue> q = open(served_queue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());
  // 37 and 40 bytes: the library pads a replacement to a multiple of 4.
  for (const std::string& sent : {std::string("ping-ping"), std::string("ping-ping-pi")}) {
    SCOPED_TRACE(sent);
    OneShotHandler handler(q->GetPackets());
    ASSERT_NE(send_until_taken(handler, udp, sent), 0u);
    std::optional<NFPacket> p = handler.take();
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(udp_payload(p->Packet.bytes()), sent);

    std::vector<std::uint8_t> changed(p->Packet.bytes().begin(), p->Packet.bytes().end());
    const std::size_t udp_at = (changed[0] & 0x0fu) * 4u;
    std::string replaced = sent;  // same length: the IP header stays valid
    std::replace(replaced.begin(), replaced.end(), 'i', 'o');
    std::copy(replaced.begin(), replaced.end(),
              changed.begin() + static_cast<std::ptrdiff_t>(udp_at + 8));
    changed[udp_at + 6] = 0;  // UDP checksum 0: none (RFC 768)
    changed[udp_at + 7] = 0;
    p->SetVerdictWithPacket(NF_ACCEPT, changed);
    EXPECT_EQ(udp.receive(2s), replaced);
  }
}

TEST_F(TrafficTest, PacketsThatNoHandlerWaitsForAreDropped) {
  std::unique_ptr<NFQueue> q = open(served_queue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());

  // No handler at all.
  udp.send("before any handler");
  ASSERT_TRUE(all_judged(served_queue, 1)) << "the receive thread gave a verdict";
  EXPECT_FALSE(udp.receive(100ms).has_value()) << "and it was a drop";

  // A handler busy with a packet.
  std::optional<NFPacket> held;
  {
    OneShotHandler handler(q->GetPackets());
    ASSERT_NE(send_until_taken(handler, udp, "held"), 0u);
    held = handler.take();
  }
  ASSERT_TRUE(held.has_value());
  const unsigned sent = stats_of(served_queue)->id_sequence;
  udp.send("while busy");
  ASSERT_TRUE(wait_until([&] {
    const std::optional<queue_stats> s = stats_of(served_queue);
    return s && s->id_sequence == sent + 1 && s->waiting == 1;
  })) << "only the held packet still waits for its verdict";

  held->SetVerdict(NF_ACCEPT);
  EXPECT_EQ(udp.receive(2s), "held");
  EXPECT_FALSE(udp.receive(100ms).has_value());
}

TEST_F(TrafficTest, MessageWithoutRegistryEntryIsDroppedAndTheNextGoesThrough) {
  std::unique_ptr<NFQueue> q = open(served_queue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());
  OneShotHandler handler(q->GetPackets());
  std::this_thread::sleep_for(20ms);  // let the handler park

  queue_entry entry{};
  {
    std::unique_lock lock(theTabeLock);
    entry = theTable.at(q->Idx());
    theTable.erase(q->Idx());
  }
  udp.send("orphan");
  ASSERT_TRUE(all_judged(served_queue, 1));
  EXPECT_FALSE(handler.taken(0ms)) << "nothing reaches a handler without an entry";
  EXPECT_FALSE(udp.receive(100ms).has_value());

  {
    std::unique_lock lock(theTabeLock);
    theTable.emplace(q->Idx(), entry);
  }
  ASSERT_NE(send_until_taken(handler, udp, "next"), 0u);
  std::optional<NFPacket> p = handler.take();
  ASSERT_TRUE(p.has_value());
  p->SetVerdict(NF_ACCEPT);
  EXPECT_EQ(udp.receive(2s), "next");
}

}  // namespace
}  // namespace netfilter
