#pragma once

// A byte buffer in an anonymous mapping of its own, reserved once for the most it may hold.

#include <cstddef>
#include <string_view>

namespace platform {

// Room for up to `capacity` bytes, of which the first `size` hold bytes. The room is address
// space until bytes land in it (memory is backed one page at a time where they do; under a strict
// overcommit policy the whole room counts against the commit limit while it is held), and what
// lies beyond the bytes can be given back in place: the bytes never move. Move-only; not
// thread-safe.
class ReservedBytes {
 public:
  // Holds nothing.
  ReservedBytes() = default;
  // Reserves room for `capacity` bytes (at least one), rounded up to whole pages. Throws
  // std::bad_alloc when the system refuses it (an address-space or commit limit).
  explicit ReservedBytes(std::size_t capacity);
  ~ReservedBytes();
  ReservedBytes(ReservedBytes&& other) noexcept;
  ReservedBytes& operator=(ReservedBytes&& other) noexcept;
  ReservedBytes(const ReservedBytes&) = delete;
  ReservedBytes& operator=(const ReservedBytes&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Appends `bytes`, which must fit: size() + bytes.size() <= capacity().
  void append(std::string_view bytes);
  // Keeps the first `size` bytes (no more than it holds).
  void truncate(std::size_t size);
  // Gives back the room beyond the bytes and `spare` more (whole pages), in place. The room left
  // may be read up to the end of the page, so `spare` bytes after the bytes stay readable.
  void giveBackAllBut(std::size_t spare);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // whole pages
};

}  // namespace platform
