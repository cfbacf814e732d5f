/*
 * Checks in what order RequestSlots serves blocked callers and how a stop token takes a caller out
 * of the line. The first test holds the only slot, queues three threads behind it one by one,
 * stops one of them and then frees the slot, once for each place in line. The second calls acquire
 * with a token that was stopped earlier.
 */
#include "openai/request_slots.h"
#include "test_support.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::openai::RequestSlots;

using openai_test::eventually;

TEST(RequestSlots, AWaiterThatGivesUpLetsTheOnesBehindItMoveUp) {
  constexpr std::size_t WAITERS = 3;
  for (std::size_t quitter = 0; quitter < WAITERS; ++quitter) {
    SCOPED_TRACE(quitter);  // its place in line
    RequestSlots slots(1);
    std::optional<RequestSlots::Slot> held = slots.acquire();
    ASSERT_TRUE(held);
    std::vector<std::stop_source> stops(WAITERS);
    std::mutex order_mutex;
    std::vector<std::size_t> served;
    std::vector<std::future<bool>> waiters;  // true: the waiter got a slot
    for (std::size_t i = 0; i < WAITERS; ++i) {
      waiters.push_back(std::async(std::launch::async, [&, i] {
        const auto slot = slots.acquire(stops[i].get_token());
        if (!slot) return false;
        // The slot is still held while the index is recorded, since the lock is destroyed before
        // it. With a single slot, `served` therefore lists the waiters in the order they were
        // served.
        std::lock_guard lock(order_mutex);
        served.push_back(i);
        return true;
      }));
      // Each waiter must be in line before the next thread starts, or the scheduler would decide
      // the arrival order.
      ASSERT_TRUE(eventually([&] { return slots.waiting() == i + 1; }));
    }

    stops[quitter].request_stop();
    ASSERT_EQ(waiters[quitter].wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiters[quitter].get());
    EXPECT_EQ(slots.waiting(), WAITERS - 1);
    EXPECT_EQ(slots.in_use(), 1u);

    // Only now can the others move: with quitter 1, `expected` becomes {0, 2}.
    held.reset();
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < WAITERS; ++i) {
      if (i == quitter) continue;
      expected.push_back(i);
      ASSERT_EQ(waiters[i].wait_for(10s), std::future_status::ready) << i;
      EXPECT_TRUE(waiters[i].get()) << i;
    }
    EXPECT_EQ(served, expected);  // still in arrival order
    EXPECT_EQ(slots.waiting(), 0u);
    EXPECT_EQ(slots.in_use(), 0u);
  }
}

TEST(RequestSlots, AStopRequestedBeforehandTakesNoSlotEvenAFreeOne) {
  RequestSlots slots(2);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(slots.acquire(stop.get_token()));
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
  // The line is not held up by the caller that never joined it.
  EXPECT_TRUE(slots.acquire());
}

}  // namespace
