// Queue lifecycle and the queue thread against the real kernel. The process moves into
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/nfqueue.h"

namespace netfilter {
namespace {

using namespace std::chrono_literals;

// UDP to 127.0.0.1:9999 goes through this queue (rule set up below).
constexpr std::uint16_t kServedQueue = 2000;
constexpr std::uint16_t kServedPort = 9999;
// The same datagrams on their way in, after kServedQueue let them out; with
// no reader they pass (--queue-bypass), so that tests of one queue ignore it.
constexpr std::uint16_t kInboundQueue = 2001;
// Queues that no rule feeds.
constexpr std::uint16_t kIdleQueue = 3000;
constexpr std::uint32_t kMaxPackets = 100;
constexpr std::uint32_t kCopyRange = 0xffff;
constexpr std::uint32_t kSocketBuffer = 1024 * 68 * 1024 / 2;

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
            0 ||
        std::system("iptables -A INPUT -i lo -p udp --dport 9999 -j NFQUEUE --queue-num 2001 "
                    "--queue-bypass") != 0) {
      problem = "no loopback traffic into queue 2000 (ip or iptables failed)";
      return;
    }
    steered = true;
  }

  bool isolated = false;  // in a namespace of its own
  bool steered = false;   // and UDP to the served port goes into the served queue
  std::string problem;
};

PrivateNetns* const kNetns =
    static_cast<PrivateNetns*>(testing::AddGlobalTestEnvironment(new PrivateNetns));

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_fds() { return count_entries("/proc/self/fd"); }
std::size_t threads() { return count_entries("/proc/self/task"); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The kernel's view of one queue of this namespace.
struct QueueStats {
  unsigned waiting;       // packets without a verdict
  unsigned user_dropped;  // lost to a full socket buffer
  unsigned id_sequence;   // packets queued so far
};

std::optional<QueueStats> stats_of(std::uint16_t queue) {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  unsigned num, portid, total, mode, range, dropped, user_dropped, seq;
  int one;
  while (in >> num >> portid >> total >> mode >> range >> dropped >> user_dropped >> seq >> one) {
    if (num == queue) return QueueStats{total, user_dropped, seq};
  }
  return std::nullopt;
}

// A sender and the receiver on the served port.
class Udp {
 public:
  Udp() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Queued datagrams stay charged to the sender: room for many large ones.
    const int big = 64 << 20;
    ::setsockopt(tx_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kServedPort);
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

// The UDP payload of an IPv4 packet.
std::string udp_payload(packet::BytesView b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return {};
  const std::size_t udp_at = (b[0] & 0x0fu) * 4u;
  if (b.size() < udp_at + 8 || b[9] != IPPROTO_UDP) return {};
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(udp_at + 8), b.end());
}

// A handler that accepts every packet and records its UDP payload; hold()
// makes the queue thread wait inside Handle until release().
class Recorder final : public PacketHandler {
 public:
  void handle(NFPacket& p) noexcept override {
    {
      std::unique_lock lock(mu_);
      payloads_.push_back(udp_payload(p.view.bytes()));
      in_handle_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      in_handle_ = false;
    }
    if (replace) {
      std::vector<std::uint8_t> b(p.view.bytes().begin(), p.view.bytes().end());
      replace(b);
      p.set_verdict_with_packet(Verdict::accept, b);
    } else {
      p.set_verdict(Verdict::accept);
    }
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_in_handle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return in_handle_; });
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  // Set before Start; called on the queue thread.
  std::function<void(std::vector<std::uint8_t>&)> replace;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool in_handle_ = false;
  std::vector<std::string> payloads_;
};

// Each test's handlers are declared before its queues: a queue thread may
// call its handler until the queue is closed.
class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kNetns->isolated) GTEST_SKIP() << kNetns->problem;
  }

  static std::unique_ptr<NFQueue> open(std::uint16_t number) {
    auto q = open_queue(number, kMaxPackets, kCopyRange, kSocketBuffer);
    EXPECT_TRUE(q.has_value()) << q.error();
    return q ? std::move(*q) : nullptr;
  }
};

// Tests that send packets through the served queue.
class TrafficTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (!IsSkipped() && !kNetns->steered) GTEST_SKIP() << kNetns->problem;
  }
};

TEST_F(QueueTest, StartRunsOneThreadAndCloseReleasesEverything) {
  Recorder r;
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();

  std::unique_ptr<NFQueue> q = open(kIdleQueue);
  ASSERT_TRUE(q);
  EXPECT_TRUE(stats_of(kIdleQueue).has_value()) << "bound in the kernel";
  EXPECT_EQ(threads(), threads_before) << "no thread before Start";
  ASSERT_TRUE(q->start(r).has_value());
  EXPECT_EQ(threads(), threads_before + 1) << "one queue thread, nothing else";
  EXPECT_FALSE(q->start(r).has_value()) << "once per queue";

  std::this_thread::sleep_for(20ms);  // usually waiting in poll by now
  testing::internal::CaptureStderr();
  q->close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no termination line after Close";
  EXPECT_FALSE(stats_of(kIdleQueue).has_value()) << "unbound in the kernel";
  EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }));
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(QueueTest, SecondBindingOfANumberFailsAndLeavesNothingBehind) {
  std::unique_ptr<NFQueue> first = open(kIdleQueue);
  ASSERT_TRUE(first);
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();

  auto second = open_queue(kIdleQueue, kMaxPackets, kCopyRange, kSocketBuffer);
  ASSERT_FALSE(second.has_value());
  const std::string& text = second.error();
  EXPECT_TRUE(text.starts_with("Error binding to queue: ")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find("<nil>"), std::string::npos) << "the kernel's refusal sets errno: " << text;

  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(threads(), threads_before);
  EXPECT_TRUE(stats_of(kIdleQueue).has_value()) << "the holder keeps its binding";
}

TEST_F(QueueTest, CreateCloseCyclesLeakNothing) {
  Recorder r;
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<NFQueue> q = open(kIdleQueue);
    ASSERT_TRUE(q);
    if (i % 3 != 0) {
      ASSERT_TRUE(q->start(r).has_value());
    }
    if (i % 2 == 0) q->close();  // otherwise the destructor closes it
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }));
}

TEST_F(TrafficTest, ClosingOneQueueLeavesTheOtherWorking) {
  Recorder r, unused;
  std::unique_ptr<NFQueue> served = open(kServedQueue);
  std::unique_ptr<NFQueue> other = open(kIdleQueue);
  ASSERT_TRUE(served && other);
  ASSERT_TRUE(served->start(r).has_value());
  ASSERT_TRUE(other->start(unused).has_value());
  other->close();

  Udp udp;
  ASSERT_TRUE(udp.ok());
  udp.send("hello");
  EXPECT_EQ(udp.receive(2s), "hello");
  EXPECT_EQ(r.payloads(), std::vector<std::string>{"hello"});
  EXPECT_EQ(served->counters().received.get(), 1u);
}

// A second queue added on the first one's handle: one thread, one socket,
// each queue's packets to its own handler, and Close unbinds both.
TEST_F(TrafficTest, AnAddedQueueSharesTheThreadAndKeepsItsOwnHandler) {
  Recorder out, in;
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();
  std::unique_ptr<NFQueue> q = open(kServedQueue);
  ASSERT_TRUE(q);
  auto added = q->add_queue(kInboundQueue, kMaxPackets, kCopyRange);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_FALSE(q->add_queue(kIdleQueue, kMaxPackets, kCopyRange).has_value()) << "one only";
  EXPECT_FALSE(q->start(out).has_value()) << "the added queue needs its handler";
  ASSERT_TRUE(q->start(out, &in).has_value());
  EXPECT_EQ(threads(), threads_before + 1);

  Udp udp;
  ASSERT_TRUE(udp.ok());
  for (const char* payload : {"one", "two"}) {
    udp.send(payload);
    EXPECT_EQ(udp.receive(2s), payload);
  }
  EXPECT_EQ(out.payloads(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(in.payloads(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(q->counters().received.get(), 2u);
  EXPECT_EQ((*added)->counters().received.get(), 2u);

  q->close();
  EXPECT_FALSE(stats_of(kServedQueue).has_value());
  EXPECT_FALSE(stats_of(kInboundQueue).has_value());
  EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }));
  EXPECT_EQ(open_fds(), fds_before + 2) << "only the test's own sockets";
}

// Before Start and while the thread judges, packets wait in the kernel, and
// each gets its verdict in turn: nothing is dropped for a busy thread.
TEST_F(TrafficTest, PacketsWaitInTheKernelWhileNoThreadCanTakeThem) {
  Recorder r;
  std::unique_ptr<NFQueue> q = open(kServedQueue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());
  udp.send("before start");
  ASSERT_TRUE(wait_until([&] { return stats_of(kServedQueue)->waiting == 1; }));

  r.hold();
  ASSERT_TRUE(q->start(r).has_value());
  ASSERT_TRUE(r.wait_in_handle(5s));
  for (int i = 0; i < 3; ++i) udp.send("behind " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return stats_of(kServedQueue)->waiting == 4; }));
  EXPECT_EQ(r.payloads().size(), 1u) << "one packet at a time";

  r.release();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(udp.receive(2s).value_or("<none>"));
  EXPECT_EQ(got, (std::vector<std::string>{"before start", "behind 0", "behind 1", "behind 2"}));
  EXPECT_EQ(q->counters().received.get(), 4u);
}

// What the kernel queue holds must also fit the socket: a full queue of the
// largest packets waits there without a socket overrun.
TEST_F(TrafficTest, AFullQueueOfLargestPacketsFitsTheSocket) {
  Recorder r;
  std::unique_ptr<NFQueue> q = open(kServedQueue);
  ASSERT_TRUE(q);
  Udp udp;
  ASSERT_TRUE(udp.ok());
  const std::string payload(65507, 'x');  // the largest UDP payload over IPv4
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) udp.send(payload);
  ASSERT_TRUE(wait_until([&] { return stats_of(kServedQueue)->id_sequence == kSent; }));
  const QueueStats s = *stats_of(kServedQueue);
  EXPECT_EQ(s.user_dropped, 0u);
  EXPECT_EQ(s.waiting, static_cast<unsigned>(kSent));

  ASSERT_TRUE(q->start(r).has_value());
  int received = 0;
  while (udp.receive(2s)) ++received;
  EXPECT_EQ(received, kSent);
}

// Messages far beyond 4096 bytes must be read whole, or their packets would
// never get a verdict. The kernel caps the copy a little below 65535 bytes;
// the verdict still covers the whole packet.
TEST_F(TrafficTest, LargestPacketsAreReadWhole) {
  Recorder r;
  std::unique_ptr<NFQueue> q = open(kServedQueue);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->start(r).has_value());
  Udp udp;
  ASSERT_TRUE(udp.ok());
  // 60000 fits the copy; 65507 is the largest UDP payload over IPv4.
  for (const std::size_t payload_bytes : {std::size_t{60000}, std::size_t{65507}}) {
    SCOPED_TRACE(payload_bytes);
    const std::string payload(payload_bytes, 'x');
    udp.send(payload);
    EXPECT_EQ(udp.receive(2s), payload);
    const std::string seen = r.payloads().back();
    EXPECT_GE(seen.size(), std::min<std::size_t>(payload_bytes, 65000));
    EXPECT_EQ(seen, payload.substr(0, seen.size()));
  }
}

TEST_F(TrafficTest, ReplacementBytesReachTheReceiver) {
  Recorder r;
  std::unique_ptr<NFQueue> q = open(kServedQueue);
  ASSERT_TRUE(q);
  r.replace = [](std::vector<std::uint8_t>& b) {
    const std::size_t udp_at = (b[0] & 0x0fu) * 4u;
    std::replace(b.begin() + static_cast<std::ptrdiff_t>(udp_at + 8), b.end(), 'i', 'o');
    b[udp_at + 6] = 0;  // UDP checksum 0: none (RFC 768)
    b[udp_at + 7] = 0;
  };
  ASSERT_TRUE(q->start(r).has_value());
  Udp udp;
  ASSERT_TRUE(udp.ok());
  // 37 and 40 bytes: the library pads a replacement to a multiple of 4.
  for (const std::string& sent : {std::string("ping-ping"), std::string("ping-ping-pi")}) {
    SCOPED_TRACE(sent);
    std::string replaced = sent;  // same length: the IP header stays valid
    std::replace(replaced.begin(), replaced.end(), 'i', 'o');
    udp.send(sent);
    EXPECT_EQ(udp.receive(2s), replaced);
  }
}

}  // namespace
}  // namespace netfilter
