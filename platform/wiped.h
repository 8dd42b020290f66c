// SPDX-License-Identifier: Apache-2.0
// Storage that may hold a secret (a password, a key, a file of password
// hashes): wiped before it is given back, on every way out. A holder belongs
// to one thread at a time; nothing here is shared or locked.
#pragma once
#include <cstddef>
#include <string>
#include <utility>

#include "platform/alloc.h"
#include "platform/memory.h"

// Clears a string's whole capacity, not just its present length: shorter
// texts assigned earlier may have left bytes past the end.
inline void plat_wipe(std::string& text) {
  text.resize(text.capacity());
  plat_secure_zero(text.data(), text.size());
  text.clear();
}

// A heap block from plat_alloc that is wiped and released when it goes out of
// scope. It owns at most one block; allocate() on a holder that has one
// releases the old one first. Moving hands the block on; copying is not
// allowed, so no second owner can free it.
class WipedBlock {
 public:
  WipedBlock() = default;
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  WipedBlock(WipedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  WipedBlock& operator=(WipedBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~WipedBlock() { reset(); }

  // False when there is no memory; the holder is then empty.
  bool allocate(std::size_t size) {
    reset();
    data_ = static_cast<unsigned char*>(plat_alloc(size == 0 ? 1 : size));
    if (data_ == nullptr) return false;
    size_ = size;
    return true;
  }
  void reset() {
    if (data_ == nullptr) return;
    plat_secure_zero(data_, size_);
    plat_free(data_);
    data_ = nullptr;
    size_ = 0;
  }

  template <typename T = unsigned char>
  T* data() const {
    return reinterpret_cast<T*>(data_);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};
