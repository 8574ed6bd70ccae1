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
    std::vector<Entry> newest_first;
    const auto all = static_cast<std::int64_t>(size());
    std::int64_t count = n < 0 || n > all ? all : n;
    for (std::size_t i = dec(write_index_); count != 0; i = dec(i)) {
      const Entry* entry = get_valid(i);
      if (entry == nullptr) break;
      if (filter(entry->second)) {
        newest_first.push_back(*entry);
        --count;
      }
      if (i == write_index_) break;  // the oldest slot of a full ring
    }
    return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
  }

  // The entries stamped `since` or later that `filter` accepts, oldest
  // first. The walk stops at the first older entry, so entries written after
  // the clock was set back hide the newer-stamped ones behind them.
  template <typename Filter = Accept_all>
  std::vector<Entry> read_history(Timestamp since, Filter filter = {}) const {
    std::vector<Entry> newest_first;
    for (std::size_t i = dec(write_index_);; i = dec(i)) {
      const Entry* entry = get_valid(i);
      if (entry == nullptr || entry->first < since) break;
      if (filter(entry->second)) newest_first.push_back(*entry);
      if (i == write_index_) break;
    }
    return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
  }

 private:
  Ring(T neutral, std::size_t size) : slots_(size, Entry(Timestamp{}, std::move(neutral))) {}

  std::vector<Entry> slots_;  // never resized
  std::size_t write_index_ = 0;
};

// The console daemon's rings, compiled once in vmm_ring.cpp.
extern template class Ring<std::string>;

}  // namespace vmm_ring
