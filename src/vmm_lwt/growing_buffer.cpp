#include "vmm_lwt/growing_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vmm_lwt {
namespace {

// From this capacity on a buffer is mapped on its own. Below it the heap is
// cheaper for the many small messages, and growing into a mapping copies at
// most this much once.
constexpr std::size_t map_from = 256 * 1024;

bool mapped(std::size_t capacity) { return capacity >= map_from; }

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The length of the mapping that holds `capacity` bytes.
std::size_t mapping_length(std::size_t capacity) { return (capacity + page_size() - 1) / page_size() * page_size(); }

void release(char* bytes, std::size_t capacity) {
  if (mapped(capacity))
    ::munmap(bytes, mapping_length(capacity));
  else
    std::free(bytes);
}

}  // namespace

Growing_buffer::Growing_buffer(Growing_buffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Growing_buffer& Growing_buffer::operator=(Growing_buffer&& other) noexcept {
  if (this != &other) {
    release(bytes_, capacity_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Growing_buffer::~Growing_buffer() { release(bytes_, capacity_); }

void Growing_buffer::reserve(std::size_t capacity) {
  if (capacity == capacity_) return;
  void* grown = nullptr;
  if (!mapped(capacity)) {
    grown = std::realloc(bytes_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
  } else if (!mapped(capacity_)) {
    grown = ::mmap(nullptr, mapping_length(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, bytes_, size_);
    std::free(bytes_);
  } else {
    // Linux only: the pages move to a larger range without being copied.
    grown = ::mremap(bytes_, mapping_length(capacity_), mapping_length(capacity), MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
  }
  bytes_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

std::span<char> Growing_buffer::room(std::size_t count) {
  // Faulting the pages in with one call costs a fraction of a fault for each.
  // A kernel before 5.14 refuses, and the pages fault as they are written.
  if (mapped(capacity_) && count > 0) {
    const std::size_t from = size_ / page_size() * page_size();
    ::madvise(bytes_ + from, mapping_length(size_ + count) - from, MADV_POPULATE_WRITE);
  }
  return {bytes_ + size_, count};
}

Shared_bytes Growing_buffer::share() && {
  const std::size_t capacity = std::exchange(capacity_, 0);
  const std::string_view bytes(std::exchange(bytes_, nullptr), std::exchange(size_, 0));
  // Should the owner fail to be made, it releases the bytes itself.
  std::shared_ptr<const void> owner(bytes.data(), [capacity](const void* data) {
    release(static_cast<char*>(const_cast<void*>(data)), capacity);
  });
  return {std::move(owner), bytes};
}

}  // namespace vmm_lwt
