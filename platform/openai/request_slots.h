// Slots for requests in flight: at most `capacity` holders at once, handed out in the order the
// callers arrived (first come, first served; a late caller never overtakes a waiting one).
//
// Thread safety: acquire may be called from any number of threads at once; a Slot is released
// by the thread that holds it, when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

  // Waits until every earlier caller holds or held a slot and one is free, then takes it.
  Slot acquire();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  void release();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;  // given to the next caller
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
  std::size_t in_use_ = 0;
};

}  // namespace platform::openai
