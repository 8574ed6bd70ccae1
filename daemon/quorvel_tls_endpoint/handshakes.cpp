/*
 * Keeps count of what connections hold before their handshake ends, per source and in total. admit
 * lists an entry under its source and returns the ticket that owns it; start moves it from the
 * waiting counts to the handshake counts, and charge adds bytes. release takes all of it back,
 * called by the ticket's destructor or by displace, whichever comes first. It nulls the entry's
 * `handshakes`, which tells the ticket that nothing is left to give back.
 */
#include "quorvel_tls_endpoint/handshakes.hpp"

#include <algorithm>
#include <utility>

namespace quorvel_tls_endpoint {

std::string source_of(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  // An IPv4 client of the dual-stack socket counts as its IPv4 address.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type prefix = v6.to_bytes();
  // Clears the last eight of the sixteen bytes, so 2001:db8:1:2:3:4:5:6 counts as
  // 2001:db8:1:2::/64.
  std::fill(prefix.begin() + 8, prefix.end(), 0);
  return asio::ip::address_v6(prefix).to_string() + "/64";
}

Handshakes::Ticket::~Ticket() {
  if (entry_ && entry_->handshakes != nullptr) entry_->handshakes->release(*entry_);
}

bool Handshakes::Ticket::start() {
  Entry& entry = *entry_;
  if (entry.handshakes == nullptr) return false;
  Handshakes& all = *entry.handshakes;
  Usage& usage = all.sources_.at(entry.source);
  if (usage.handshakes >= all.limits_.handshakes_per_source) return false;
  // The victim's source holds strictly more than this one, so it is another, and `usage` stays
  // valid even if that source is erased.
  if (all.handshakes_ >= all.limits_.handshakes && !all.displace(&Usage::handshakes, entry.source)) return false;
  --usage.waiting;
  --all.waiting_;
  ++usage.handshakes;
  ++all.handshakes_;
  entry.started = true;
  return true;
}

std::optional<Bound> Handshakes::Ticket::charge(std::size_t bytes) {
  Entry& entry = *entry_;
  if (entry.handshakes == nullptr) return Bound::everybody;
  Handshakes& all = *entry.handshakes;
  Usage& usage = all.sources_.at(entry.source);
  // Subtracting from the limit keeps a huge `bytes` from wrapping around a sum: with 60 of 64
  // held, 5 more are refused.
  if (bytes > all.limits_.bytes_per_source - std::min(usage.bytes, all.limits_.bytes_per_source))
    return Bound::source;
  // One victim may free too little, so this repeats; those already closed stay closed even if it
  // fails in the end.
  while (all.bytes_ + bytes > all.limits_.bytes)
    if (!all.displace(&Usage::bytes, entry.source)) return Bound::everybody;
  usage.bytes += bytes;
  all.bytes_ += bytes;
  entry.bytes += bytes;
  return std::nullopt;
}

std::size_t Handshakes::Ticket::charged() const { return entry_->bytes; }

bool Handshakes::Ticket::displaced() const { return entry_->handshakes == nullptr; }

void Handshakes::Ticket::on_displaced(std::function<void()> close) {
  if (displaced())
    close();
  else
    entry_->close = std::move(close);
}

const std::string& Handshakes::Ticket::source() const { return entry_->source; }

std::optional<Handshakes::Ticket> Handshakes::admit(const std::string& source) {
  Usage& usage = sources_[source];
  if (usage.waiting >= limits_.waiting_per_source ||
      (waiting_ >= limits_.waiting && !displace(&Usage::waiting, source))) {
    // The lookup above created the usage, so a refused source without connections is removed
    // again.
    if (usage.entries.empty()) sources_.erase(source);
    return std::nullopt;
  }
  ++usage.waiting;
  ++waiting_;
  auto entry = std::make_unique<Entry>();
  entry->handshakes = this;
  entry->source = source;
  entry->order = admitted_++;
  // Appending keeps the oldest first, as displace expects, and the iterator lets release unlist
  // the entry without a search.
  entry->listed = usage.entries.insert(usage.entries.end(), entry.get());
  return Ticket(std::move(entry));
}

bool Handshakes::displace(Measure measure, const std::string& newcomer) {
  const Usage* own = usage(newcomer);
  const std::size_t held = own == nullptr ? 0 : own->*measure;
  // A waiting connection gives way to a waiting one, a handshake to a
  // handshake, bytes to bytes.
  const auto candidate = [measure](const Entry* entry) {
    if (measure == &Usage::waiting) return !entry->started;
    return entry->started && (measure != &Usage::bytes || entry->bytes > 0);
  };
  Entry* victim = nullptr;
  std::size_t most = 0;
  for (auto& [source, usage] : sources_) {
    const std::size_t amount = usage.*measure;
    if (amount <= held || amount < most) continue;
    const auto oldest = std::find_if(usage.entries.begin(), usage.entries.end(), candidate);
    if (oldest == usage.entries.end()) continue;
    // On a tie the earlier admission loses its place: with sources at 5, 5 and 3 and a newcomer at
    // 2, the older candidate of the two fives goes.
    if (amount == most && victim != nullptr && victim->order < (*oldest)->order) continue;
    victim = *oldest;
    most = amount;
  }
  if (victim == nullptr) return false;
  // Taken out first and called last: should it destroy the ticket, the entry is already released
  // and is not touched again.
  std::function<void()> close = std::move(victim->close);
  release(*victim);
  if (close) close();
  return true;
}

const Handshakes::Usage* Handshakes::usage(const std::string& source) const {
  // Uses find, as indexing would add an empty usage for an unknown source.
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

std::size_t Handshakes::bytes_from(const std::string& source) const {
  const Usage* found = usage(source);
  return found == nullptr ? 0 : found->bytes;
}

// Must run once per entry, or the unsigned counts would wrap.
void Handshakes::release(Entry& entry) {
  const auto found = sources_.find(entry.source);
  Usage& usage = found->second;
  usage.bytes -= entry.bytes;
  bytes_ -= entry.bytes;
  if (entry.started) {
    --usage.handshakes;
    --handshakes_;
  } else {
    --usage.waiting;
    --waiting_;
  }
  usage.entries.erase(entry.listed);
  entry.handshakes = nullptr;
  entry.bytes = 0;
  if (usage.entries.empty()) sources_.erase(found);
}

}  // namespace quorvel_tls_endpoint
