#pragma once
// What connections still in their TLS handshake may hold. Before its chain
// is verified a peer is nobody: handshakes are bounded in number and in the
// memory reserved for their certificate messages, per source address and in
// total, so that one address cannot take the capacity of all. Reservations
// shrink as the room does; the smallest one is granted even without room,
// so the memory held can pass a limit by at most that many smallest
// reservations. Loop thread only.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace quorvel_tls_endpoint {

struct Handshake_limits {
  std::size_t handshakes;
  std::size_t handshakes_per_source;
  std::size_t bytes;
  std::size_t bytes_per_source;
};

class Handshakes {
 public:
  // One handshake in progress; what it holds is given back when it is
  // destroyed. REQUIRES: the Handshakes outlive it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Reserves what the handshake's certificate message may hold: half of
    // the room its source and everybody have left, at most `largest` and
    // at least `smallest`; the amount reserved.
    std::size_t reserve(std::size_t largest, std::size_t smallest);
    const std::string& source() const { return source_; }

   private:
    friend class Handshakes;
    Ticket(Handshakes& handshakes, std::string source) : handshakes_(&handshakes), source_(std::move(source)) {}

    Handshakes* handshakes_;  // null once moved from
    std::string source_;
    std::size_t bytes_ = 0;
  };

  explicit Handshakes(Handshake_limits limits) : limits_(limits) {}
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // A ticket for one more handshake from `source`, or nothing when the
  // source or everybody has as many in progress as allowed.
  std::optional<Ticket> admit(const std::string& source);

  std::size_t in_progress() const { return handshakes_; }
  // How many of them come from `source`.
  std::size_t from(const std::string& source) const;

 private:
  struct Usage {
    std::size_t handshakes = 0;
    std::size_t bytes = 0;
  };

  void release(const std::string& source, std::size_t bytes);

  const Handshake_limits limits_;
  std::map<std::string, Usage> sources_;  // only sources with handshakes
  std::size_t handshakes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace quorvel_tls_endpoint
