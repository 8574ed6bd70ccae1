#include "quorvel_tls_endpoint/handshakes.hpp"

#include <algorithm>
#include <utility>

namespace quorvel_tls_endpoint {

Handshakes::Ticket::Ticket(Ticket&& other) noexcept
    : handshakes_(std::exchange(other.handshakes_, nullptr)),
      source_(std::move(other.source_)),
      started_(other.started_),
      bytes_(other.bytes_) {}

Handshakes::Ticket::~Ticket() {
  if (handshakes_ != nullptr) handshakes_->release(source_, started_, bytes_);
}

bool Handshakes::Ticket::start() {
  Handshakes& all = *handshakes_;
  Usage& usage = all.sources_.at(source_);
  if (all.handshakes_ >= all.limits_.handshakes || usage.handshakes >= all.limits_.handshakes_per_source)
    return false;
  --usage.waiting;
  --all.waiting_;
  ++usage.handshakes;
  ++all.handshakes_;
  started_ = true;
  return true;
}

Reservation Handshakes::Ticket::reserve(std::size_t largest, std::size_t smallest) {
  Handshakes& all = *handshakes_;
  Usage& usage = all.sources_.at(source_);
  const auto room = [](std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; };
  const std::size_t source_room = room(all.limits_.bytes_per_source, usage.bytes);
  const std::size_t everybody_room = room(all.limits_.bytes, all.bytes_);
  const std::size_t left = std::min(source_room, everybody_room);
  const std::size_t reserved = std::clamp(left / 2, smallest, largest);
  const Bound bound = reserved == largest                ? Bound::largest
                      : source_room <= everybody_room ? Bound::source
                                                      : Bound::everybody;
  usage.bytes += reserved;
  all.bytes_ += reserved;
  bytes_ += reserved;
  return {reserved, bound};
}

std::optional<Handshakes::Ticket> Handshakes::admit(const std::string& source) {
  Usage& usage = sources_[source];
  if (waiting_ >= limits_.waiting || usage.waiting >= limits_.waiting_per_source) {
    if (usage.waiting == 0 && usage.handshakes == 0) sources_.erase(source);
    return std::nullopt;
  }
  ++usage.waiting;
  ++waiting_;
  return Ticket(*this, source);
}

const Handshakes::Usage* Handshakes::usage(const std::string& source) const {
  const auto found = sources_.find(source);
  return found == sources_.end() ? nullptr : &found->second;
}

std::size_t Handshakes::waiting_from(const std::string& source) const {
  const Usage* found = usage(source);
  return found == nullptr ? 0 : found->waiting;
}

std::size_t Handshakes::from(const std::string& source) const {
  const Usage* found = usage(source);
  return found == nullptr ? 0 : found->handshakes;
}

void Handshakes::release(const std::string& source, bool started, std::size_t bytes) {
  const auto found = sources_.find(source);
  Usage& usage = found->second;
  usage.bytes -= bytes;
  bytes_ -= bytes;
  if (started) {
    --usage.handshakes;
    --handshakes_;
  } else {
    --usage.waiting;
    --waiting_;
  }
  if (usage.waiting == 0 && usage.handshakes == 0) sources_.erase(found);
}

}  // namespace quorvel_tls_endpoint
