/*
 * Reads the type, owner and mode of a path itself, judges them, and narrows a directory to mode
 * 0700. InspectFolder fills the state that IsProtected tests; ProtectFolder changes the mode
 * alone, so a folder of another uid than 0 still fails IsProtected afterwards.
 */
#include "internal/platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/accounts.h"

namespace velmora::platform {

using common::Error;
using common::Result;

Result<FolderState> InspectFolder(const std::filesystem::path& path) {
  struct stat st {};
  FolderState out;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent is not a directory, so the path cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Error::New(path.string() + " : " + std::strerror(errno));
  }
  out.kind = S_ISLNK(st.st_mode)   ? FileKind::Link
             : S_ISDIR(st.st_mode) ? FileKind::Directory
             : S_ISREG(st.st_mode) ? FileKind::File
                                   : FileKind::Other;
  out.owner = st.st_uid;
  out.mode = st.st_mode & 07777;
  if (auto a = AccountByUid(st.st_uid)) out.ownerSid = a->sid;
  return out;
}

bool IsTrustedOwner(uint32_t uid) {
  return uid == 0;
}

bool IsProtected(const FolderState& st) {
  // The mode includes the setuid, setgid and sticky bits, so 01700 fails as 0755 does.
  return st.kind == FileKind::Directory && IsTrustedOwner(st.owner) && st.mode == 0700;
}

Error ProtectFolder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::New(path.string() + " : " + std::strerror(errno));
  int rc = ::fchmod(fd, 0700);
  // Kept now because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Error::New(path.string() + " : " + std::strerror(e));
  return {};
}

}  // namespace velmora::platform
