/*
 * Implements ReservedBytes over one private anonymous mapping: the constructor maps the whole room
 * at once, append and truncate only move size_ within it, giveBackAllBut unmaps the tail beyond
 * the bytes, and release unmaps whatever is left. capacity_ always equals the length still mapped,
 * so each munmap matches the mapping.
 */
#include "platform/memory/ReservedBytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// Rounds up to a multiple of the page size, which is read once; with 4096-byte pages, 5000 becomes
// 8192.
std::size_t wholePages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

ReservedBytes::ReservedBytes(std::size_t capacity) {
  const std::size_t length = wholePages(capacity == 0 ? 1 : capacity);
  // Near SIZE_MAX, adding page - 1 wraps around to a small length, which is caught because it is
  // below the capacity asked for.
  if (length < capacity) throw std::bad_alloc();  // rounding wrapped
  void* room = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(room);
  capacity_ = length;
}

ReservedBytes::~ReservedBytes() {
  release();
}

ReservedBytes::ReservedBytes(ReservedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Without the self check, release would unmap the buffer that is then taken back from itself.
ReservedBytes& ReservedBytes::operator=(ReservedBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ReservedBytes::append(std::string_view bytes) {
  assert(bytes.size() <= capacity_ - size_);
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ReservedBytes::truncate(std::size_t size) {
  assert(size <= size_);
  size_ = size;
}

void ReservedBytes::giveBackAllBut(std::size_t spare) {
  // With 4096-byte pages, size 5000 and spare 100 keep 8192 bytes, and everything from 8192 to the
  // old capacity is unmapped.
  const std::size_t kept = wholePages(size_ + spare);
  if (kept >= capacity_) return;
  // Our own mapping: its tail can go without touching anything else.
  ::munmap(data_ + kept, capacity_ - kept);
  capacity_ = kept;
}

void ReservedBytes::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace platform
