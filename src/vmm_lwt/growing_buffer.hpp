#pragma once
// A buffer that grows as bytes arrive in it, for a message or an image whose
// announced size is not to be trusted: it holds about what arrived, not
// what a peer promised.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace vmm_lwt {

// Bytes that `owner` keeps alive, such as a buffer given up to its readers.
struct Shared_bytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A small buffer sits on the heap. A large one is a mapping of its own: it
// grows by moving its pages rather than copying them, so that an image of a
// gigabyte is never held twice and each of its pages is faulted in once,
// and it goes back to the system when freed.
class Growing_buffer {
 public:
  Growing_buffer() = default;
  Growing_buffer(Growing_buffer&& other) noexcept;
  Growing_buffer& operator=(Growing_buffer&& other) noexcept;
  Growing_buffer(const Growing_buffer&) = delete;
  Growing_buffer& operator=(const Growing_buffer&) = delete;
  ~Growing_buffer();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {bytes_, size_}; }

  // Room for `capacity` bytes in all; those held stay. Throws std::bad_alloc.
  // REQUIRES: capacity >= capacity().
  void reserve(std::size_t capacity);
  // The first `count` bytes after those held, for bytes to arrive in. In a
  // mapping they are faulted in at once, so ask for what is about to arrive.
  // REQUIRES: size() + count <= capacity().
  std::span<char> room(std::size_t count);
  // REQUIRES: `count` bytes arrived in room(count).
  void arrived(std::size_t count) { size_ += count; }

  // The bytes, freed when the last copy of their owner goes; the buffer is
  // left empty.
  Shared_bytes share() &&;

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vmm_lwt
