/*
 * Gives a file's bytes a single owner in memory. Map opens, checks and maps in that order, and a
 * Mapping takes the address only after mmap succeeds, so failed attempts leave no view to undo.
 */
#include "internal/lists/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velmora::lists {

namespace {

// Takes the code by value because building the text may itself change errno.
common::Error sysError(std::string_view what, int err) {
  return common::Errorf(std::string(what) + " : " + std::strerror(err));
}

// Closes the descriptor on every way out of Map.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The source is left null, so its destructor unmaps nothing.
Mapping::Mapping(Mapping&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Without this test, self-assignment would unmap the view and lose it.
  if (this != &o) {
    Release();
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void Mapping::Release() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
  // Clearing the address makes a second Release do nothing.
  addr_ = nullptr;
  size_ = 0;
}

common::Result<Mapping> Mapping::Map(const std::filesystem::path& path, size_t min_size,
                                     const common::Error& too_small) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return sysError("ouverture", errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return sysError("lecture de la taille", errno);
  // Only regular files are lists; a folder or a device named *.vll is not.
  if (!S_ISREG(st.st_mode)) return too_small;
  // The sign is tested before the cast, which would turn -1 into a huge size that passes.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) < min_size) return too_small;
  size_t size = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
  if (addr == MAP_FAILED) return sysError("projection en mémoire", errno);
  Mapping m;
  m.addr_ = addr;
  m.size_ = size;
  return m;
}

}  // namespace velmora::lists
