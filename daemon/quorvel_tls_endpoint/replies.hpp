#pragma once
// What the endpoint holds of replies, and how fast their clients must take
// them. A reply that is not small is charged to its tenant's share before
// it is read from the daemon and held until it is sent; a client that
// falls behind the reply pace is closed. Loop thread only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "shares.hpp"
#include "vmm_commands.hpp"
#include "vmm_lwt.hpp"
#include "vmm_tls_lwt.hpp"

namespace quorvel_tls_endpoint {

// A client must take replies at a pace of `minimum` bytes per `window`, on
// average: it is closed once it is `lag` windows behind (`lag` times
// `minimum` bytes, or `lag` windows without taking anything).
struct Reply_pace {
  std::chrono::steady_clock::duration window;
  std::size_t minimum;
  std::size_t lag = 4;
};

// The largest reply that is small: never charged to the shares of what
// connections hold, it never waits for room that others hold. A larger one
// of any kind (an image, block data, a listing, a console line) is charged
// before it is read.
inline constexpr std::size_t max_small_reply = std::size_t{64} << 10;

// The failure of `what` (of `size` bytes) that found no room in `held`'s
// share, such as "the reply".
vmm_commands::Payload no_room(const shares::Shares::Holding& held, const std::string& what, std::size_t size);

// Holds the client to the reply pace while it lives: whenever bytes wait
// for the client, it takes them at the pace on average, or its connection
// is closed, and what it is being sent fails. What it took is what it
// acknowledged, not what the kernel accepted to send. Where the socket does
// not tell, it is what the session accepted of each reply, which must be at
// least the minimum in every window.
// REQUIRES: the session outlives this.
class Reply_pacer {
 public:
  Reply_pacer(vmm_tls_lwt::Session& session, Reply_pace pace);
  Reply_pacer(const Reply_pacer&) = delete;
  Reply_pacer& operator=(const Reply_pacer&) = delete;
  ~Reply_pacer();

  asio::awaitable<vmm_tls_lwt::Write_result> write(vmm_commands::Wire wire);

 private:
  vmm_tls_lwt::Session& session_;
  const Reply_pace pace_;
  std::optional<vmm_tls_lwt::Watchdog> watchdog_;
};

}  // namespace quorvel_tls_endpoint
