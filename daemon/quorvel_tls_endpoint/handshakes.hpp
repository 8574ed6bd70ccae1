#pragma once
// What connections still in their TLS handshake may hold. Before its chain
// is verified a peer is nobody. A connection that has sent nothing yet is
// waiting: it costs a descriptor and little memory, and has little time to
// start. Once it has started its handshake it takes the place of a
// handshake and reserves memory for its certificate message. Waiting
// connections and handshakes are bounded in number, and the reservations
// in bytes, per source address and in total, so that a few addresses cannot
// take the capacity of all. Reservations shrink as the room does; the
// smallest one is granted even without room, so the memory held can pass a
// limit by at most that many smallest reservations. Loop thread only.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace quorvel_tls_endpoint {

struct Handshake_limits {
  std::size_t waiting;  // connections that have sent nothing yet
  std::size_t waiting_per_source;
  std::size_t handshakes;  // started
  std::size_t handshakes_per_source;
  std::size_t bytes;  // reserved for certificate messages
  std::size_t bytes_per_source;
};

// What bounded a reservation.
enum class Bound { largest, source, everybody };

struct Reservation {
  std::size_t bytes;
  Bound bound;
};

class Handshakes {
 public:
  // One connection, waiting and then in its handshake; what it holds is
  // given back when it is destroyed. REQUIRES: the Handshakes outlive it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The peer has sent its first bytes: the connection takes the place of
    // a handshake, or nothing when its source or everybody has as many
    // handshakes as allowed.
    [[nodiscard]] bool start();
    // Reserves what the handshake's certificate message may hold: half of
    // the room its source and everybody have left, at most `largest` and
    // at least `smallest`. REQUIRES: started.
    Reservation reserve(std::size_t largest, std::size_t smallest);
    const std::string& source() const { return source_; }

   private:
    friend class Handshakes;
    Ticket(Handshakes& handshakes, std::string source) : handshakes_(&handshakes), source_(std::move(source)) {}

    Handshakes* handshakes_;  // null once moved from
    std::string source_;
    bool started_ = false;
    std::size_t bytes_ = 0;
  };

  explicit Handshakes(Handshake_limits limits) : limits_(limits) {}
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // A waiting ticket for one more connection from `source`, or nothing
  // when the source or everybody has as many waiting as allowed.
  std::optional<Ticket> admit(const std::string& source);

  std::size_t waiting() const { return waiting_; }
  std::size_t in_progress() const { return handshakes_; }
  // How many of them come from `source`.
  std::size_t waiting_from(const std::string& source) const;
  std::size_t from(const std::string& source) const;

 private:
  struct Usage {
    std::size_t waiting = 0;
    std::size_t handshakes = 0;
    std::size_t bytes = 0;
  };

  void release(const std::string& source, bool started, std::size_t bytes);
  const Usage* usage(const std::string& source) const;

  const Handshake_limits limits_;
  std::map<std::string, Usage> sources_;  // only sources with connections
  std::size_t waiting_ = 0;
  std::size_t handshakes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace quorvel_tls_endpoint
