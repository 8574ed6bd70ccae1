#pragma once
// What connections still in their TLS handshake may hold. Before its chain
// is verified a peer is nobody. A connection that has sent nothing yet is
// waiting: it costs a descriptor and little memory, and has little time to
// start. Once it has started its handshake it takes the place of a
// handshake, and holds the bytes it has sent until the handshake ends.
// Waiting connections and handshakes are bounded in number, and the bytes
// held, per source and in total, so that a few sources cannot take the
// capacity of all. When everybody's room is taken, a newcomer whose source
// holds less than another closes that one's longest-waiting connection:
// many sources cannot keep a source that holds little out either. Loop
// thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace quorvel_tls_endpoint {

struct Handshake_limits {
  std::size_t waiting;  // connections that have sent nothing yet
  std::size_t waiting_per_source;
  std::size_t handshakes;  // started
  std::size_t handshakes_per_source;
  std::size_t bytes;  // held by handshakes, as sent by their peers
  std::size_t bytes_per_source;
};

// The source a peer counts as: its IPv4 address, or the /64 prefix of its
// IPv6 address, which one host may have many addresses of.
std::string source_of(const asio::ip::address& address);

// What a connection found no room in.
enum class Bound { source, everybody };

class Handshakes {
  struct Entry;

 public:
  // One connection, waiting and then in its handshake; what it holds is
  // given back when it is destroyed, or when a newcomer displaces it.
  // REQUIRES: the Handshakes outlive it.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The peer has sent its first bytes: the connection takes the place of
    // a handshake, or nothing when its source has as many as allowed, or
    // everybody has and no source holds more than its own.
    [[nodiscard]] bool start();
    // Counts `bytes` more as held; nothing when there is room for them,
    // else what bounded them. REQUIRES: started.
    [[nodiscard]] std::optional<Bound> charge(std::size_t bytes);
    std::size_t charged() const;
    // Whether a newcomer took its place; it holds nothing then.
    bool displaced() const;
    // Calls `close` when a newcomer takes its place (at once if one has),
    // which is to close the connection.
    void on_displaced(std::function<void()> close);
    const std::string& source() const;

   private:
    friend class Handshakes;
    explicit Ticket(std::unique_ptr<Entry> entry) : entry_(std::move(entry)) {}

    std::unique_ptr<Entry> entry_;  // null once moved from
  };

  explicit Handshakes(Handshake_limits limits) : limits_(limits) {}
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // A waiting ticket for one more connection from `source`, or nothing
  // when the source has as many waiting as allowed, or everybody has and
  // no source has more waiting than it.
  std::optional<Ticket> admit(const std::string& source);

  std::size_t waiting() const { return waiting_; }
  std::size_t in_progress() const { return handshakes_; }
  std::size_t bytes() const { return bytes_; }
  // How many of them come from `source`, and the bytes they hold.
  std::size_t waiting_from(const std::string& source) const;
  std::size_t from(const std::string& source) const;
  std::size_t bytes_from(const std::string& source) const;

 private:
  struct Usage {
    std::size_t waiting = 0;
    std::size_t handshakes = 0;
    std::size_t bytes = 0;
    std::list<Entry*> entries;  // the oldest first
  };
  struct Entry {
    Handshakes* handshakes = nullptr;  // null once given back
    std::string source;
    std::uint64_t order = 0;  // of admission
    bool started = false;
    std::size_t bytes = 0;
    std::function<void()> close;
    std::list<Entry*>::iterator listed;
  };
  using Measure = std::size_t Usage::*;

  // Closes the oldest connection of the source with the most by `measure`
  // (by waiting connections: only those not started) if that source holds
  // more than `newcomer`; whether it did.
  bool displace(Measure measure, const std::string& newcomer);
  void release(Entry& entry);
  const Usage* usage(const std::string& source) const;

  const Handshake_limits limits_;
  std::map<std::string, Usage> sources_;  // only sources with connections
  std::uint64_t admitted_ = 0;
  std::size_t waiting_ = 0;
  std::size_t handshakes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace quorvel_tls_endpoint
