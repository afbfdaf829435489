#include "zra/buffer.h"

#include <cstdlib>
#include <utility>

namespace zra {

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Buffer::~Buffer() {
  Release();
}

bool Buffer::Resize(std::size_t size) noexcept {
  if (size == 0) {
    Release();
    return true;
  }
  // realloc lets large blocks grow in place, which matters when output grows by steps.
  void* p = std::realloc(data_, size);
  if (p == nullptr) return false;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  return true;
}

void Buffer::Release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace zra
