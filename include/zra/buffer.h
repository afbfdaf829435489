// Byte buffers whose allocation may fail, and say so, instead of raising.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zra {

// An owned block of bytes. Empty buffers hold no memory at all.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Makes the buffer `size` bytes long, keeping its first bytes. Returns false, and
  // leaves the buffer as it was, when memory can't be had.
  [[nodiscard]] bool Resize(std::size_t size) noexcept;
  void Release() noexcept;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zra
