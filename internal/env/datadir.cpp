#include "internal/env/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/common/rfc3339.h"
#include "internal/env/fsutil.h"
#include "internal/env/paths.h"
#include "internal/platform/folders.h"

namespace velmora::env {

using common::Error;

const Error kErrDataDirOwner =
    Error::New("le dossier de données n'appartient ni à SYSTEM ni aux administrateurs");

std::string SuspectSuffix(common::SysTime t) {
  // "2026-12-15T06:06:07.123+01:00": the local wall time is in the first 19 characters.
  std::string s = common::FormatRFC3339MilliLocal(t);
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
         s.substr(17, 2);
}

namespace {

bool suspect(const struct stat& st) {
  // S_ISDIR is false for a symbolic link under lstat, so links are caught here too.
  return S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || !platform::IsTrustedOwner(st.st_uid);
}

// The data directory's protection: full access for its owner (the system) alone, which every
// file and folder inside then inherits in effect.
constexpr mode_t kProtectedMode = 0700;

}  // namespace

Error EnsureDataDir(const common::WallClock& clock, const RenameFn& rename) {
  const std::filesystem::path dir = DataDir();
  if (dir.empty()) return Error::New("dossier de données : chemin invalide");

  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && suspect(st)) {
    std::filesystem::path aside = dir;
    aside += ".suspect-" + SuspectSuffix(clock.Now());
    Error err = rename ? rename(dir, aside) : fsutil::RenameNoReplace(dir, aside);
    if (err) return Error::Wrap("dossier de données douteux et impossible à écarter", err);
  }
  // Any other look-up failure (typically: missing) leads to creating it.

  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fsutil::OsError("création", dir.parent_path(), ec.value());
  if (::mkdir(dir.c_str(), kProtectedMode) != 0 && errno != EEXIST)
    return fsutil::OsError("création", dir, errno);

  // Work on the directory through one descriptor opened without following links, so a link
  // put in its place after the checks above is refused rather than protected and trusted.
  fsutil::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fsutil::OsError("ouverture", dir, errno);
  if (::fchmod(fd.get(), kProtectedMode) != 0) return fsutil::OsError("protection", dir, errno);
  if (::fstat(fd.get(), &st) != 0) return fsutil::OsError("propriétaire", dir, errno);
  if (!platform::IsTrustedOwner(st.st_uid)) return kErrDataDirOwner;
  return {};
}

}  // namespace velmora::env
