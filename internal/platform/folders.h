#pragma once
// Owners and protection of folders on the machine model: the real POSIX owner and mode. The
// trusted owner is uid 0 (LocalSystem); a protected folder is one only its owner may enter
// (mode 0700), the stand-in for a protected DACL granting SYSTEM and Administrators alone.
// Every check uses lstat: a symbolic link is reported as such and never followed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/common/result.h"

namespace velmora::platform {

enum class FileKind { Missing, Directory, File, Link, Other };

struct FolderState {
  FileKind kind = FileKind::Missing;
  uint32_t owner = 0;    // uid
  uint32_t mode = 0;     // permission bits (07777)
  std::string ownerSid;  // the owner's SID in the model; empty for a uid it does not know
};

// The state of path itself (not of a link's target). Missing is no error.
common::Result<FolderState> InspectFolder(const std::filesystem::path& path);
bool IsTrustedOwner(uint32_t uid);
// A real directory (not a link), owned by uid 0, mode 0700.
bool IsProtected(const FolderState& st);
// Sets mode 0700 on the directory itself, refusing links; the owner is left as it is.
common::Error ProtectFolder(const std::filesystem::path& path);

}  // namespace velmora::platform
