#include "support/delay_line.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test_support {

using Clock = std::chrono::steady_clock;

struct Delay_line::Direction {
  int from;  // the device whose packets it reads
  int to;    // the device it writes them to
  int stop;
  Link_shape shape;
  std::atomic<std::size_t>* peak;  // of the bytes in transit, if wanted
};

namespace {

// Beyond what a line of any rate holds in transit: a bound on the memory of
// a line as fast as its threads.
constexpr std::size_t most_in_transit = std::size_t{256} << 20;
// Packets read at once before those due are written.
constexpr int read_burst = 64;

void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

int open_namespace() {
  const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open /proc/thread-self/ns/net");
  return fd;
}

ifreq request_for(const char* device) {
  ifreq request{};
  std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
  return request;
}

void set_address(int socket, const char* device, unsigned long which, const char* address, const char* what) {
  ifreq request = request_for(device);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  check(::inet_pton(AF_INET, address, &in.sin_addr) == 1, "inet_pton");
  std::memcpy(which == SIOCSIFDSTADDR ? &request.ifr_dstaddr : &request.ifr_addr, &in, sizeof in);
  check(::ioctl(socket, which, &request) == 0, what);
}

// Brings `device` of the calling thread's namespace up, with `mtu` unless it
// is 0, a long transmit queue, and `local` reaching `peer` unless null.
void configure(const char* device, int mtu, const char* local, const char* peer) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(socket >= 0, "socket");
  try {
    if (local != nullptr) {
      set_address(socket, device, SIOCSIFADDR, local, "SIOCSIFADDR");
      set_address(socket, device, SIOCSIFDSTADDR, peer, "SIOCSIFDSTADDR");
    }
    ifreq request = request_for(device);
    if (mtu > 0) {
      request.ifr_mtu = mtu;
      check(::ioctl(socket, SIOCSIFMTU, &request) == 0, "SIOCSIFMTU");
      // A thread descheduled for a while must not make the device drop.
      request.ifr_qlen = 10000;
      check(::ioctl(socket, SIOCSIFTXQLEN, &request) == 0, "SIOCSIFTXQLEN");
    }
    check(::ioctl(socket, SIOCGIFFLAGS, &request) == 0, "SIOCGIFFLAGS");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    check(::ioctl(socket, SIOCSIFFLAGS, &request) == 0, "SIOCSIFFLAGS");
  } catch (...) {
    ::close(socket);
    throw;
  }
  ::close(socket);
}

// A TUN device of the calling thread's namespace, configured; its
// descriptor, which does not block.
int make_device(const char* device, const Link_shape& shape, const char* local, const char* peer) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  check(fd >= 0, "open /dev/net/tun");
  try {
    ifreq request = request_for(device);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    check(::ioctl(fd, TUNSETIFF, &request) == 0, "TUNSETIFF");
    configure(device, shape.mtu, local, peer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::vector<char> bytes;
};

// Carries packets one way until `stop` is signalled. A packet leaves once
// the link has sent those before it at its rate (it is dropped when more
// than the queue's bytes wait for the link), and arrives a delay later.
void carry(const Delay_line::Direction& direction) {
  const Link_shape& shape = direction.shape;
  std::deque<Packet> in_transit;
  std::size_t bytes_in_transit = 0;
  Clock::time_point link_free = Clock::now();  // when the link has sent what it took
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd polled[2] = {{direction.from, POLLIN, 0}, {direction.stop, POLLIN, 0}};
    timespec wait{};
    if (!in_transit.empty()) {
      const auto left = std::max(in_transit.front().due - Clock::now(), Clock::duration::zero());
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000), .tv_nsec = nanoseconds % 1'000'000'000};
    }
    if (::ppoll(polled, 2, in_transit.empty() ? nullptr : &wait, nullptr) < 0 && errno != EINTR) return;
    if (polled[1].revents != 0) return;
    for (int i = 0; i < read_burst && (polled[0].revents & POLLIN) != 0; ++i) {
      const ssize_t n = ::read(direction.from, buffer.data(), buffer.size());
      if (n <= 0) break;
      const auto size = static_cast<std::size_t>(n);
      const Clock::time_point now = Clock::now();
      const Clock::time_point start = std::max(now, link_free);
      Clock::duration sending{};
      if (shape.bytes_per_second > 0) {
        const double waiting = std::chrono::duration<double>(start - now).count() *
                               static_cast<double>(shape.bytes_per_second);
        if (waiting + static_cast<double>(size) > static_cast<double>(shape.queue_bytes)) continue;
        sending = std::chrono::nanoseconds(size * 1'000'000'000 / shape.bytes_per_second);
      }
      if (bytes_in_transit + size > most_in_transit) continue;
      link_free = start + sending;
      in_transit.push_back({link_free + shape.delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
      bytes_in_transit += size;
      if (direction.peak != nullptr && bytes_in_transit > direction.peak->load())
        direction.peak->store(bytes_in_transit);
    }
    for (const Clock::time_point now = Clock::now(); !in_transit.empty() && in_transit.front().due <= now;) {
      const std::vector<char>& bytes = in_transit.front().bytes;
      // A packet the far side's stack refuses is lost, as on a real link.
      [[maybe_unused]] const ssize_t written = ::write(direction.to, bytes.data(), bytes.size());
      bytes_in_transit -= bytes.size();
      in_transit.pop_front();
    }
  }
}

}  // namespace

Delay_line::Delay_line(const Link_shape& shape) {
  try {
    near_namespace_ = open_namespace();
    check(::unshare(CLONE_NEWNET) == 0, "unshare CLONE_NEWNET");
    far_namespace_ = open_namespace();
    try {
      configure("lo", 0, nullptr, nullptr);
      far_device_ = make_device("delay-far", shape, far_address, near_address);
    } catch (...) {
      check(::setns(near_namespace_, CLONE_NEWNET) == 0, "setns");
      throw;
    }
    check(::setns(near_namespace_, CLONE_NEWNET) == 0, "setns");
    near_device_ = make_device("delay-near", shape, near_address, far_address);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    check(stop_ >= 0, "eventfd");
    outward_ = std::make_unique<Direction>(Direction{near_device_, far_device_, stop_, shape, nullptr});
    inward_ = std::make_unique<Direction>(Direction{far_device_, near_device_, stop_, shape, &peak_towards_near_});
    outward_thread_ = std::thread(carry, std::cref(*outward_));
    inward_thread_ = std::thread(carry, std::cref(*inward_));
  } catch (...) {
    release();
    throw;
  }
}

Delay_line::~Delay_line() { release(); }

void Delay_line::release() {
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
  }
  if (outward_thread_.joinable()) outward_thread_.join();
  if (inward_thread_.joinable()) inward_thread_.join();
  for (int* fd : {&stop_, &near_device_, &far_device_, &far_namespace_, &near_namespace_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Delay_line::Entered::Entered(const Delay_line& line) : line_(line) {
  check(::setns(line_.far_namespace_, CLONE_NEWNET) == 0, "setns to the far end");
}

Delay_line::Entered::~Entered() {
  if (::setns(line_.near_namespace_, CLONE_NEWNET) != 0) std::terminate();
}

}  // namespace test_support
