#pragma once
// A long link made in user space, where no kernel queueing discipline is at
// hand: a TUN device in the caller's network namespace (the near end) and
// one in a private namespace (the far end), and a thread per direction that
// carries every packet from one to the other at a fixed rate and after a
// fixed delay. For transfers over long round trips in tests and benchmarks.
// Needs root.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

struct Link_shape {
  std::chrono::microseconds delay{};  // one way
  // The link's rate; 0 carries packets as fast as the threads go.
  std::uint64_t bytes_per_second = 0;
  int mtu = 1500;
  // What may wait for the link before packets are dropped, as at a router.
  std::size_t queue_bytes = std::size_t{4} << 20;
};

class Delay_line {
 public:
  // The addresses of the two ends, each reaching the other through the line.
  static constexpr const char* near_address = "10.213.0.1";
  static constexpr const char* far_address = "10.213.0.2";

  // The near end is in the calling thread's network namespace. Throws when
  // the namespace, a device or a thread cannot be made.
  explicit Delay_line(const Link_shape& shape);
  Delay_line(const Delay_line&) = delete;
  Delay_line& operator=(const Delay_line&) = delete;
  // Stops carrying packets. The far namespace lasts while sockets or
  // processes made there do.
  ~Delay_line();

  // Runs `action` on the calling thread in the far namespace: the sockets
  // it opens and the processes it starts belong there.
  template <typename Action>
  auto in_far(Action&& action) {
    const Entered entered(*this);
    return action();
  }

  // The most bytes that were in transit towards the near end at once.
  std::size_t peak_towards_near() const { return peak_towards_near_.load(); }

  // One direction of the line; shared with its thread.
  struct Direction;

 private:
  // Enters the far namespace until destroyed.
  class Entered {
   public:
    explicit Entered(const Delay_line& line);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    const Delay_line& line_;
  };

  // Stops the threads and closes the descriptors.
  void release();

  int near_namespace_ = -1;
  int far_namespace_ = -1;
  int near_device_ = -1;
  int far_device_ = -1;
  int stop_ = -1;  // an eventfd that wakes both threads to end
  std::atomic<std::size_t> peak_towards_near_{0};
  std::unique_ptr<Direction> outward_;  // near to far
  std::unique_ptr<Direction> inward_;   // far to near
  std::thread outward_thread_;
  std::thread inward_thread_;
};

}  // namespace test_support
