// Slots for requests in flight: at most `capacity` holders at once, handed out in the order the
// callers arrived (first come, first served; a late caller never overtakes a waiting one). A
// caller may give up its place in line through a stop token; the callers behind it move up.
//
// Thread safety: acquire may be called from any number of threads at once; a Slot is released
// by the thread that holds it, when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace platform::openai {

class RequestSlots {
 public:
  // A capacity of 0 counts as 1.
  explicit RequestSlots(std::size_t capacity);
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  // A held slot; destroying it frees the slot for the next caller in line.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class RequestSlots;
    explicit Slot(RequestSlots* slots) : slots_(slots) {}
    RequestSlots* slots_;
  };

  // Waits until every earlier caller holds, held or gave up a slot and one is free, then takes
  // it. std::nullopt, at once and without a slot, once `stop` is requested (also when it was
  // requested before the call).
  std::optional<Slot> acquire(const std::stop_token& stop = {});

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  void release();
  // Moves serving_ past the tickets whose callers gave up. Called with mutex_ held.
  void skip_abandoned();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t next_ticket_ = 0;      // given to the next caller
  std::uint64_t serving_ = 0;          // the ticket whose turn it is
  std::set<std::uint64_t> abandoned_;  // tickets after serving_ whose callers gave up
  std::size_t in_use_ = 0;
};

}  // namespace platform::openai
