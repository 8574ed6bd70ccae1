#pragma once
// A fixed-size ring of timestamped values: once every slot is used, each
// write overwrites the oldest entry. A slot stamped with the Unix epoch is
// empty, so an entry written with the epoch cannot be told from one. Reads
// walk back from the newest entry and return new lists, oldest first.
// Loop thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "timestamp.hpp"

namespace vmm_ring {

inline constexpr std::size_t default_size = 1024;

struct Accept_all {
  template <typename T>
  bool operator()(const T&) const {
    return true;
  }
};

template <typename T>
class Ring {
 public:
  using Entry = std::pair<Timestamp, T>;

  // `size` empty slots holding `neutral`. REQUIRES: size >= 1.
  static Ring create(T neutral, std::size_t size = default_size) { return Ring(std::move(neutral), size); }

  std::size_t size() const { return slots_.size(); }
  std::size_t write_index() const { return write_index_; }

  void write(Entry entry) {
    slots_[write_index_] = std::move(entry);
    write_index_ = inc();
  }

  // (write_index + 1) mod size
  std::size_t inc() const { return write_index_ + 1 == size() ? 0 : write_index_ + 1; }
  // The slot before `i`. REQUIRES: i < size().
  std::size_t dec(std::size_t i) const { return i == 0 ? size() - 1 : i - 1; }

  // The entry at slot `i`, or null when the slot is empty; valid until the
  // next write. REQUIRES: i < size().
  const Entry* get_valid(std::size_t i) const {
    return slots_[i].first == Timestamp{} ? nullptr : &slots_[i];
  }

  // The newest `n` entries that `filter` accepts, oldest first; a negative
  // `n` asks for every entry. A rejected entry does not count.
  template <typename Filter = Accept_all>
  std::vector<Entry> read_last(std::int64_t n, Filter filter = {}) const {
    const auto all = static_cast<std::int64_t>(size());
    const auto count = static_cast<std::size_t>(n < 0 || n > all ? all : n);
    return walk_back([count](const Entry&, std::size_t taken) { return taken == count; }, filter);
  }

  // The entries stamped `since` or later that `filter` accepts, oldest
  // first. The walk stops at the first older entry, so entries written after
  // the clock was set back hide the newer-stamped ones behind them.
  template <typename Filter = Accept_all>
  std::vector<Entry> read_history(Timestamp since, Filter filter = {}) const {
    return walk_back([since](const Entry& entry, std::size_t) { return entry.first < since; }, filter);
  }

 private:
  Ring(T neutral, std::size_t size) : slots_(size, Entry(Timestamp{}, std::move(neutral))) {}

  // The entries that `filter` accepts, walking back from the newest until an
  // empty slot, `stop(entry, accepted so far)` or the oldest slot; oldest
  // first.
  template <typename Stop, typename Filter>
  std::vector<Entry> walk_back(Stop stop, Filter& filter) const {
    std::vector<Entry> newest_first;
    for (std::size_t i = dec(write_index_);; i = dec(i)) {
      const Entry* entry = get_valid(i);
      if (entry == nullptr || stop(*entry, newest_first.size())) break;
      if (filter(entry->second)) newest_first.push_back(*entry);
      if (i == write_index_) break;  // the oldest slot of a full ring
    }
    return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
  }

  std::vector<Entry> slots_;  // never resized
  std::size_t write_index_ = 0;
};

// The console daemon's rings, compiled once in vmm_ring.cpp.
extern template class Ring<std::string>;

}  // namespace vmm_ring
