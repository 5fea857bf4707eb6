// Decoded images as the rest of the system sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillmer {

// std::allocator, except that a value made without an initialiser is left
// uninitialised: sizing a pixel buffer that a decoder or a filter is about to
// write in full then costs no pass over the memory. A value given explicitly
// (assign(n, v), resize(n, v), a list) is written as usual.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The bytes of an RgbImage. resize(n) and PixelBytes(n) leave new bytes
// uninitialised: whoever sizes it writes every byte.
using PixelBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// width × height pixels (each at least 1), rows from the top, 3 bytes a
// pixel: red, green, blue. No alpha.
struct RgbImage {
  int width = 0;
  int height = 0;
  PixelBytes rgb;  // size width * height * 3

  const std::uint8_t* pixel(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// One 8-bit channel, rows from the top.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> px;  // size width * height

  std::uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

}  // namespace quillmer
