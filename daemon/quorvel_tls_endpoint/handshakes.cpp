#include "quorvel_tls_endpoint/handshakes.hpp"

#include <algorithm>
#include <utility>

namespace quorvel_tls_endpoint {

Handshakes::Ticket::Ticket(Ticket&& other) noexcept
    : handshakes_(std::exchange(other.handshakes_, nullptr)),
      source_(std::move(other.source_)),
      bytes_(other.bytes_) {}

Handshakes::Ticket::~Ticket() {
  if (handshakes_ != nullptr) handshakes_->release(source_, bytes_);
}

std::size_t Handshakes::Ticket::reserve(std::size_t largest, std::size_t smallest) {
  Handshakes& all = *handshakes_;
  Usage& usage = all.sources_[source_];
  const auto room = [](std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; };
  const std::size_t left = std::min(room(all.limits_.bytes, all.bytes_), room(all.limits_.bytes_per_source, usage.bytes));
  const std::size_t reserved = std::clamp(left / 2, smallest, largest);
  usage.bytes += reserved;
  all.bytes_ += reserved;
  bytes_ += reserved;
  return reserved;
}

std::optional<Handshakes::Ticket> Handshakes::admit(const std::string& source) {
  Usage& usage = sources_[source];
  if (handshakes_ >= limits_.handshakes || usage.handshakes >= limits_.handshakes_per_source) {
    if (usage.handshakes == 0) sources_.erase(source);
    return std::nullopt;
  }
  ++usage.handshakes;
  ++handshakes_;
  return Ticket(*this, source);
}

std::size_t Handshakes::from(const std::string& source) const {
  const auto found = sources_.find(source);
  return found == sources_.end() ? 0 : found->second.handshakes;
}

void Handshakes::release(const std::string& source, std::size_t bytes) {
  const auto found = sources_.find(source);
  Usage& usage = found->second;
  usage.bytes -= bytes;
  bytes_ -= bytes;
  --usage.handshakes;
  --handshakes_;
  if (usage.handshakes == 0) sources_.erase(found);
}

}  // namespace quorvel_tls_endpoint
