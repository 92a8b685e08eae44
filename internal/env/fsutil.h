#pragma once
// Small POSIX helpers of this package: descriptors closed on every way out, errors named after
// the Windows path they concern, whole-file writes and bounded reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::env::fsutil {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<op> <windows path> : <system message>" for the current errno value `err`.
common::Error OsError(std::string_view op, const std::filesystem::path& p, int err);

// rename() that refuses to replace an existing target, as a Windows move does.
common::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the file with `data` through a temporary file and a rename, so readers in other
// processes see the old content or the new one, never a part.
common::Error WriteWhole(const std::filesystem::path& p, std::string_view data);

// The file's content when it is a regular file of at most `limit` bytes; nullopt otherwise.
std::optional<std::string> ReadSmall(const std::filesystem::path& p, size_t limit);

}  // namespace velmora::env::fsutil
