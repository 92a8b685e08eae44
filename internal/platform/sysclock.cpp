/*
 * Keeps one offset in a file and adds it to the host's time. SetClockOffset writes a temporary
 * file and renames it into place, and ClockOffset parses and checks what it finds there.
 * ModelWallClock caches that result under its mutex and turns a read error into 0, so reading the
 * time never fails.
 */
#include "internal/platform/sysclock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "internal/platform/root.h"

namespace velmora::platform {

namespace fs = std::filesystem;

const common::Error kErrClockDenied = common::Error::New("horloge système : réservé aux administrateurs");

namespace {

// Far beyond any real use, and small enough that host time plus offset stays representable.
constexpr int64_t kMaxOffset = int64_t(100) * 366 * 86400;

common::Error errnoError(std::string_view what) {
  return common::Error::New("horloge système : " + std::string(what) + " : " + std::strerror(errno));
}

}  // namespace

// A folder of its own, readable by every account whatever the rest of the model allows.
fs::path ClockOffsetPath() { return Root() / "sysclock" / "offset"; }

common::Result<std::chrono::seconds> ClockOffset() {
  int fd = ::open(ClockOffsetPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::chrono::seconds(0);
    return errnoError("lecture");
  }
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return errnoError("lecture");
  std::string_view text(buf, size_t(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number within 3162240000 seconds either way: from_chars stops at
  // the space in "12 34", so p falls short of the end and the value is refused.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > kMaxOffset || v < -kMaxOffset)
    return common::Error::New("horloge système : décalage illisible");
  return std::chrono::seconds(v);
}

common::Error SetClockOffset(std::chrono::seconds offset) {
  if (::geteuid() != 0) return kErrClockDenied;
  if (offset.count() > kMaxOffset || offset.count() < -kMaxOffset)
    return common::Error::New("horloge système : décalage hors limites");
  std::error_code ec;
  const fs::path dir = ClockOffsetPath().parent_path();
  fs::create_directories(dir, ec);
  // Set explicitly, because the umask can narrow the mode given at creation and an existing folder
  // keeps its old one.
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return common::Error::New("horloge système : " + ec.message());
  // In the same folder as the final file, since rename only replaces atomically within one file
  // system.
  const fs::path tmp = ClockOffsetPath().string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errnoError("écriture");
  const std::string text = std::to_string(offset.count()) + "\n";
  // fchmod undoes the umask, and fsync puts the content on disk before the rename makes it
  // visible.
  const bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), ClockOffsetPath().c_str()) != 0) {
    // Built before unlink, which may change errno.
    auto err = errnoError("écriture");
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

common::SysTime ModelWallClock::Now() const {
  const auto mono = std::chrono::steady_clock::now();
  std::chrono::seconds offset;
  {
    std::lock_guard l(mu_);
    // A zero readAt_ means never read, so the first call goes to the file whatever the monotonic
    // clock says.
    if (readAt_ == std::chrono::steady_clock::time_point{} || mono - readAt_ >= std::chrono::milliseconds(200)) {
      auto o = ClockOffset();
      offset_ = o ? *o : std::chrono::seconds(0);
      // Updated after a failed read too, so a damaged file is tried again only after 200 ms, not
      // on every call.
      readAt_ = mono;
    }
    offset = offset_;
  }
  return std::chrono::system_clock::now() + offset;
}

const common::WallClock& ModelWall() {
  static ModelWallClock clock;
  return clock;
}

}  // namespace velmora::platform
