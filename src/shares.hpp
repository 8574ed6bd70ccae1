#pragma once
// What tenants may hold of something a daemon has a limited amount of
// (connections, image memory), per tenant and in total. A tenant is a path,
// the outermost one with a policy: whatever lies below it shares its share.
// The operator (nothing with a policy above it) is the empty tenant; the
// tenants together leave room to it. Loop thread only.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace shares {

struct Share_limits {
  std::size_t total;       // everybody together
  std::size_t tenants;     // all tenants together; the rest is the operator's
  std::size_t per_tenant;  // one tenant, whatever lies below its path
};

class Shares {
 public:
  // What one holder holds; given back when it is destroyed. REQUIRES: the
  // Shares outlive it.
  class Holding {
   public:
    Holding(Holding&& other) noexcept;
    Holding& operator=(Holding&&) = delete;
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding();

    // Takes `amount` more, when the tenant's share and the total have room.
    [[nodiscard]] bool add(std::size_t amount);
    std::size_t amount() const { return amount_; }
    const std::string& tenant() const { return tenant_; }
    const Shares& shares() const { return *shares_; }

   private:
    friend class Shares;
    Holding(Shares& shares, std::string tenant) : shares_(&shares), tenant_(std::move(tenant)) {}

    Shares* shares_;  // null once moved from
    std::string tenant_;
    std::size_t amount_ = 0;
  };

  explicit Shares(Share_limits limits) : limits_(limits) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // An empty holding of `tenant`.
  Holding holding(std::string tenant) { return Holding(*this, std::move(tenant)); }

  // Whether `tenant` could take `amount` more now.
  bool room(const std::string& tenant, std::size_t amount) const;
  // The most `tenant` could take now.
  std::size_t free(const std::string& tenant) const;
  std::size_t held(const std::string& tenant) const;
  std::size_t total() const { return total_; }
  const Share_limits& limits() const { return limits_; }

 private:
  const Share_limits limits_;
  std::map<std::string, std::size_t> tenants_;  // only tenants that hold some
  std::size_t by_tenants_ = 0;                  // held by all but the operator
  std::size_t total_ = 0;
};

}  // namespace shares
