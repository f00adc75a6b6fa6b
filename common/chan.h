// chan.h
// Hand-over points of capacity zero (rendezvous channels) and a wait on two of
// them at once. A channel never holds a value: a value moves only from a
// sender straight to a receiver that is waiting at that moment.
//   try_send: never waits; succeeds only while a receiver waits right now.
//   try_send_for: waits at most a given bound for a receiver.
//   send:     waits until a receiver takes the value (or the channel closes).
//   recv / select: wait for a value (or a close); select takes from whichever
//             of two channels delivers first, picking at random when both are
//             ready at once.
// Any thread may send; each channel has at most one receiver at a time. A
// waiting thread parks on a futex or a condition variable, after spinning for
// as long as set_spin_before_park allows.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

namespace detail {

// How long a waiting thread spins before it parks: a hand-over inside this
// time costs no system call on either side. Zero (park at once) until
// set_spin_before_park says otherwise; see there.
inline std::atomic<std::int64_t> spin_before_park_ns{0};

inline std::chrono::nanoseconds spin_before_park() noexcept {
  return std::chrono::nanoseconds(spin_before_park_ns.load(std::memory_order_relaxed));
}

// Spinning yields the CPU in each round, and that pays off while the threads
// that run in between are few and short: the partner this one waits for (the
// kernel likes to place a wakee beside its waker), the applications the
// packets are for. When every CPU has another runnable thread, a yield gives
// that thread a whole time slice (milliseconds), and nearly every hand-off
// waits one: with a CPU-bound thread on every CPU, a worker that spun this way
// moved about 2 % of a single-threaded queue loop's TCP throughput and
// answered requests at a median 220 ms against 0.44 ms. Parking at once lets
// the scheduler's wake-up preemption bring a waiter back quickly instead.
//
// So spinning watches its yields. One that let another thread run (the
// thread's involuntary switch count grew) and kept the CPU away for
// kYieldLost or more is lost: it ends its spin and adds kLostCost to a score
// that every spin without a loss lowers by 1. A hypervisor that takes the vCPU
// makes a yield look long too, but switches nothing, so it does not count.
// With bench traffic at most 0.1 % of the spins lost a yield; with every CPU
// busy, 14-99 %. At kSpinOffAt (a run of spins of which more than one in
// eleven lost one) spinning goes off for every thread of the process, for
// kSpinBackoff, then probes again.
inline constexpr std::chrono::microseconds kYieldLost{200};
inline constexpr int kLostCost = 10;
inline constexpr int kSpinOffAt = 200;
inline constexpr std::chrono::milliseconds kSpinBackoff{1000};
inline constexpr std::chrono::milliseconds kSpinBackoffMax{64000};
inline std::atomic<int> lost_yield_score{0};
inline std::atomic<std::int64_t> spin_resumes_at_ns{0};  // steady clock, ns
inline std::atomic<std::int64_t> spin_backoff_ns{0};

inline std::int64_t steady_ns(std::chrono::steady_clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Spinning goes off for kSpinBackoff; when it goes off again within that time
// of coming back, the contention has lasted, and the time doubles (up to
// kSpinBackoffMax), so that a machine busy for minutes sees few probes.
inline void note_lost_yield(std::chrono::steady_clock::time_point now) noexcept {
  if (lost_yield_score.fetch_add(kLostCost, std::memory_order_relaxed) + kLostCost < kSpinOffAt) {
    return;
  }
  lost_yield_score.store(0, std::memory_order_relaxed);
  const std::int64_t t = steady_ns(now);
  const std::int64_t first = std::chrono::nanoseconds(kSpinBackoff).count();
  const std::int64_t resumed = spin_resumes_at_ns.load(std::memory_order_relaxed);
  std::int64_t backoff = spin_backoff_ns.load(std::memory_order_relaxed);
  backoff = resumed != 0 && t - resumed < first
                ? std::min(2 * std::max(backoff, first),
                           std::int64_t{std::chrono::nanoseconds(kSpinBackoffMax).count()})
                : first;
  spin_backoff_ns.store(backoff, std::memory_order_relaxed);
  spin_resumes_at_ns.store(t + backoff, std::memory_order_relaxed);
}

// How often the scheduler has taken this thread off its CPU while it could
// still run: a yield that let another thread run counts one.
inline long involuntary_switches() noexcept {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

// Most spins find the score at 0 and write nothing, so the counter's cache
// line is not moved between the threads' CPUs.
inline void note_spin_without_loss() noexcept {
  int score = lost_yield_score.load(std::memory_order_relaxed);
  if (score > 0) {
    lost_yield_score.compare_exchange_weak(score, score - 1, std::memory_order_relaxed);
  }
}

// Spins until `done()` holds or `spin` has passed; true when it holds. Each
// round yields the CPU: a thread woken onto this CPU runs at once instead of
// after the spin. Measured against a pause loop with one queue per direction
// on 15 CPUs: the web-client pattern's p50 fell from 0.77-0.89 ms to
// 0.32-0.35 ms and UDP loss at 100 kpps from 2-3 % to under 1 %.
template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds spin) noexcept {
  if (spin <= std::chrono::nanoseconds::zero()) return done();
  auto now = std::chrono::steady_clock::now();
  if (steady_ns(now) < spin_resumes_at_ns.load(std::memory_order_relaxed)) return done();
  const auto end = now + spin;
  for (;;) {
    if (done()) {
      note_spin_without_loss();
      return true;
    }
    const long switches = involuntary_switches();
    ::sched_yield();
    const auto after = std::chrono::steady_clock::now();
    if (after - now >= kYieldLost && involuntary_switches() != switches) {
      note_lost_yield(after);
      return done();
    }
    if (after >= end) {
      note_spin_without_loss();
      return done();
    }
    now = after;
  }
}

// One wait of one receiver. The receiver parks on `state_`; the sender that
// claims it moves its value into the receiver's slot and then publishes which
// channel delivered.
//
// The phase and the receiver's "parked" flag share one word, so that the
// publisher learns with the same atomic exchange that ends the wait whether it
// must wake the receiver: no pair of separate flags whose store-then-load
// order the hardware could reverse. After that exchange the publisher no
// longer touches the waiter's memory (the private futex wake only names the
// address), so a receiver may return, and its thread exit, as soon as it sees
// the result.
class Waiter {
 public:
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kClaimed = 1;  // a sender is filling the slot
  static constexpr std::uint32_t kDone = 2;     // kDone + channel index
  static constexpr std::uint32_t kParked = 0x100;
  static constexpr std::uint32_t kPhase = kParked - 1;

  // Called by the owning thread before it registers for a new wait.
  void reset() noexcept { state_.store(kWaiting, std::memory_order_relaxed); }

  bool try_claim() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kPhase) == kWaiting) {
      if (state_.compare_exchange_weak(s, (s & kParked) | kClaimed, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void publish(int index) noexcept {
    const std::uint32_t before =
        state_.exchange(kDone + static_cast<std::uint32_t>(index), std::memory_order_acq_rel);
    if ((before & kParked) != 0) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
    }
  }
  // Blocks until a sender (or a close) has published; returns the index.
  int wait() noexcept {
    std::uint32_t s = 0;
    spin_until([&] { return ((s = state_.load(std::memory_order_acquire)) & kPhase) >= kDone; },
               spin_before_park());
    for (;;) {
      if ((s & kPhase) >= kDone) return static_cast<int>((s & kPhase) - kDone);
      if ((s & kParked) == 0 &&
          !state_.compare_exchange_weak(s, s | kParked, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
        continue;  // s was reloaded
      }
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE,
                s | kParked, nullptr, nullptr, 0);
      s = state_.load(std::memory_order_acquire);
    }
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kWaiting};
};

inline Waiter& this_thread_waiter() noexcept {
  thread_local Waiter waiter;
  return waiter;
}

inline unsigned next_random_bit() noexcept {
  thread_local std::uint32_t x =
      0x9e3779b9u ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&x));
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x & 1u;
}

}  // namespace detail

// Sets how long every waiting thread of the process spins before it parks;
// call it once at start-up, before any thread waits. A bounded spin pays off
// only while each spinning thread has a CPU to itself: with fewer CPUs the
// spinners take the time the threads they wait for need.
inline void set_spin_before_park(std::chrono::nanoseconds spin) noexcept {
  detail::spin_before_park_ns.store(spin.count(), std::memory_order_relaxed);
  detail::lost_yield_score.store(0, std::memory_order_relaxed);
  detail::spin_backoff_ns.store(0, std::memory_order_relaxed);
  detail::spin_resumes_at_ns.store(0, std::memory_order_relaxed);
}

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands `value` over if a receiver is waiting right now; on failure `value`
  // is left untouched and still belongs to the caller.
  bool try_send(T& value) {
    std::unique_lock lock(mu_);
    return !closed_ && hand_to_receiver(value, lock);
  }

  // Hands `value` over if a receiver waits now or comes within `bound`
  // (spinning first, then parked); never waits longer than `bound`. On
  // failure (time out, or the channel is or becomes closed) `value` is left
  // untouched and still belongs to the caller.
  bool try_send_for(T& value, std::chrono::nanoseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (hand_to_receiver(value, lock)) return true;
    if (bound <= std::chrono::nanoseconds::zero()) return false;
    PendingSend node{&value};
    append(&node);
    lock.unlock();
    if (detail::spin_until([&] { return node.done.load(std::memory_order_acquire); },
                           std::min(bound, detail::spin_before_park()))) {
      return true;
    }
    lock.lock();
    node.parked = true;
    cv_.wait_until(lock, deadline,
                   [&] { return node.done.load(std::memory_order_relaxed) || closed_; });
    if (node.done.load(std::memory_order_relaxed)) return true;
    unlink(&node);
    return false;
  }

  // Waits until a receiver has taken the value. False when the channel is or
  // becomes closed first.
  bool send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (hand_to_receiver(value, lock)) return true;
    PendingSend node{&value};
    node.parked = true;
    append(&node);
    cv_.wait(lock, [&] { return node.done.load(std::memory_order_relaxed) || closed_; });
    if (node.done.load(std::memory_order_relaxed)) return true;
    unlink(&node);
    return false;
  }

  // Wakes a waiting receiver and every waiting sender; later operations fail.
  void close() {
    detail::Waiter* w = nullptr;
    int index = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (receiver_ != nullptr && receiver_->try_claim()) {
        w = receiver_;
        index = receiver_index_;
      }
      receiver_ = nullptr;
      receiver_slot_ = nullptr;
    }
    cv_.notify_all();
    if (w != nullptr) w->publish(index);
  }

  // Waits for a value; false when the channel is closed.
  bool recv(std::optional<T>& out);

  // Probes for tests: whether a receiver waits, and how many senders do.
  bool receiver_waiting() {
    std::lock_guard lock(mu_);
    return receiver_ != nullptr;
  }
  std::size_t senders_waiting() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const PendingSend* p = senders_head_; p != nullptr; p = p->next) ++n;
    return n;
  }

 private:
  template <class A, class B>
  friend int select(Chan<A>&, std::optional<A>&, Chan<B>&, std::optional<B>&);

  struct PendingSend {
    T* value;
    PendingSend* next = nullptr;
    bool parked = false;            // guarded by mu_: waits on cv_, needs a notify
    std::atomic<bool> done{false};  // set under mu_; read without it while spinning
  };

  enum class Ready : std::uint8_t { value, closed, none };

  // Caller holds mu_ through `lock`. Moves `value` into a waiting receiver's
  // slot; on success the lock is released and the receiver woken.
  bool hand_to_receiver(T& value, std::unique_lock<std::mutex>& lock) {
    if (receiver_ == nullptr || !receiver_->try_claim()) return false;
    receiver_slot_->emplace(std::move(value));
    detail::Waiter* w = std::exchange(receiver_, nullptr);
    const int index = receiver_index_;
    receiver_slot_ = nullptr;
    lock.unlock();
    w->publish(index);
    return true;
  }

  // Caller holds mu_.
  void append(PendingSend* node) {
    *senders_tail_ = node;
    senders_tail_ = &node->next;
  }

  // Caller holds mu_. Takes the oldest pending sender's value. The sender may
  // return the moment `done` is set, so the node is not touched after it.
  bool take_pending(std::optional<T>& out) {
    PendingSend* node = senders_head_;
    if (node == nullptr) return false;
    out.emplace(std::move(*node->value));
    unlink(node);
    const bool parked = node->parked;
    node->done.store(true, std::memory_order_release);
    if (parked) cv_.notify_all();
    return true;
  }

  void unlink(PendingSend* node) {
    for (PendingSend** p = &senders_head_; *p != nullptr; p = &(*p)->next) {
      if (*p == node) {
        *p = node->next;
        if (senders_tail_ == &node->next) senders_tail_ = p;
        return;
      }
    }
  }

  // Caller holds mu_: what a receiver finds without waiting.
  Ready take_ready(std::optional<T>& out) {
    if (take_pending(out)) return Ready::value;
    if (closed_) return Ready::closed;
    return Ready::none;
  }

  std::mutex mu_;
  std::condition_variable cv_;                   // parked senders
  bool closed_ = false;                          // guarded by mu_
  detail::Waiter* receiver_ = nullptr;           // guarded by mu_
  std::optional<T>* receiver_slot_ = nullptr;    // guarded by mu_
  int receiver_index_ = 0;                       // guarded by mu_
  PendingSend* senders_head_ = nullptr;          // guarded by mu_
  PendingSend** senders_tail_ = &senders_head_;  // guarded by mu_
};

// Waits on both channels at once. Returns 0 or 1: the channel that delivered
// or that is closed (its slot then stays empty). When both are ready, each is
// taken with equal chance.
template <class A, class B>
int select(Chan<A>& a, std::optional<A>& va, Chan<B>& b, std::optional<B>& vb) {
  va.reset();
  vb.reset();
  // Fast path: a sender already waits, or a channel is closed.
  const bool b_first = detail::next_random_bit() != 0;
  for (int round = 0; round < 2; ++round) {
    if ((round == 0) != b_first) {
      std::lock_guard lock(a.mu_);
      if (a.take_ready(va) != Chan<A>::Ready::none) return 0;
    } else {
      std::lock_guard lock(b.mu_);
      if (b.take_ready(vb) != Chan<B>::Ready::none) return 1;
    }
  }

  detail::Waiter& waiter = detail::this_thread_waiter();
  waiter.reset();
  {
    std::lock_guard lock(a.mu_);
    if (a.take_ready(va) != Chan<A>::Ready::none) return 0;
    a.receiver_ = &waiter;
    a.receiver_slot_ = &va;
    a.receiver_index_ = 0;
  }
  bool registered_b = false;
  {
    std::lock_guard lock(b.mu_);
    if (b.senders_head_ != nullptr || b.closed_) {
      // b is ready; serve it ourselves unless a's sender has claimed us already.
      if (waiter.try_claim()) {
        b.take_ready(vb);
        waiter.publish(1);
      }
    } else {
      b.receiver_ = &waiter;
      b.receiver_slot_ = &vb;
      b.receiver_index_ = 1;
      registered_b = true;
    }
  }
  const int index = waiter.wait();
  // Unregister from the channel that did not deliver.
  if (index != 0) {
    std::lock_guard lock(a.mu_);
    if (a.receiver_ == &waiter) {
      a.receiver_ = nullptr;
      a.receiver_slot_ = nullptr;
    }
  }
  if (index != 1 && registered_b) {
    std::lock_guard lock(b.mu_);
    if (b.receiver_ == &waiter) {
      b.receiver_ = nullptr;
      b.receiver_slot_ = nullptr;
    }
  }
  return index;
}

template <class T>
bool Chan<T>::recv(std::optional<T>& out) {
  out.reset();
  detail::Waiter& waiter = detail::this_thread_waiter();
  waiter.reset();
  {
    std::lock_guard lock(mu_);
    const Ready r = take_ready(out);
    if (r != Ready::none) return r == Ready::value;
    receiver_ = &waiter;
    receiver_slot_ = &out;
    receiver_index_ = 0;
  }
  waiter.wait();
  return out.has_value();
}

}  // namespace common
