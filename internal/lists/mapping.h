#pragma once
// A whole file mapped read-only. The file descriptor is closed as soon as the view exists; only
// the view remains, released on destruction or Release.
#include <cstddef>
#include <filesystem>
#include <span>

#include "internal/common/result.h"

namespace velmora::lists {

class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Release(); }
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps a regular file of at least `min_size` bytes; a smaller one gives `too_small`.
  static common::Result<Mapping> Map(const std::filesystem::path& path, size_t min_size,
                                     const common::Error& too_small);

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), size_}; }
  void Release();

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velmora::lists
