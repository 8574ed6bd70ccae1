#include "quorvel_tls_endpoint/handshakes.hpp"

#include <utility>

namespace quorvel_tls_endpoint {

Handshakes::Ticket::Ticket(Ticket&& other) noexcept
    : handshakes_(std::exchange(other.handshakes_, nullptr)),
      source_(std::move(other.source_)),
      bytes_(other.bytes_),
      refused_(other.refused_) {}

Handshakes::Ticket::~Ticket() {
  if (handshakes_ != nullptr) handshakes_->release(source_, bytes_);
}

bool Handshakes::Ticket::charge(std::size_t bytes) {
  Handshakes& all = *handshakes_;
  Usage& usage = all.sources_[source_];
  if (bytes > all.limits_.bytes - all.bytes_ || bytes > all.limits_.bytes_per_source - usage.bytes) {
    refused_ = true;
    return false;
  }
  usage.bytes += bytes;
  all.bytes_ += bytes;
  bytes_ += bytes;
  return true;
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
