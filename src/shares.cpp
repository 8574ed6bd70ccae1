/*
 * Ties the amounts tenants hold to the lifetime of Holding objects: add() asks room() and then
 * raises the counters, and the destructor lowers them by the same amount. The empty tenant counts
 * only towards total_.
 */
#include "shares.hpp"

#include <algorithm>

namespace shares {

// Clearing the source's pointer and amount makes its destructor do nothing, so the amount is given
// back once.
Shares::Holding::Holding(Holding&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)),
      tenant_(std::move(other.tenant_)),
      amount_(std::exchange(other.amount_, 0)) {}

Shares::Holding::~Holding() {
  if (shares_ == nullptr || amount_ == 0) return;
  Shares& all = *shares_;
  all.total_ -= amount_;
  if (tenant_.empty()) return;
  all.by_tenants_ -= amount_;
  // The entry exists, since add() created it when it raised amount_.
  const auto found = all.tenants_.find(tenant_);
  found->second -= amount_;
  if (found->second == 0) all.tenants_.erase(found);
}

bool Shares::Holding::add(std::size_t amount) {
  Shares& all = *shares_;
  if (!all.room(tenant_, amount)) return false;
  amount_ += amount;
  all.total_ += amount;
  if (!tenant_.empty()) {
    all.by_tenants_ += amount;
    all.tenants_[tenant_] += amount;
  }
  return true;
}

bool Shares::room(const std::string& tenant, std::size_t amount) const {
  // Comparing with limit - used avoids the wrap-around that used + amount could suffer: with 8 of
  // 10 used, 2 fits and 3 does not.
  const auto fits = [amount](std::size_t used, std::size_t limit) { return used <= limit && amount <= limit - used; };
  if (!fits(total_, limits_.total)) return false;
  return tenant.empty() || (fits(by_tenants_, limits_.tenants) && fits(held(tenant), limits_.per_tenant));
}

std::size_t Shares::free(const std::string& tenant) const {
  const auto left = [](std::size_t used, std::size_t limit) { return used <= limit ? limit - used : 0; };
  const std::size_t total = left(total_, limits_.total);
  if (tenant.empty()) return total;
  return std::min({total, left(by_tenants_, limits_.tenants), left(held(tenant), limits_.per_tenant)});
}

std::size_t Shares::held(const std::string& tenant) const {
  const auto found = tenants_.find(tenant);
  return found == tenants_.end() ? 0 : found->second;
}

}  // namespace shares
