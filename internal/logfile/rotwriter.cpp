#include "internal/logfile/rotwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::logfile {

RotWriter::RotWriter(std::filesystem::path path, int64_t limit) : path_(std::move(path)), limit_(limit) {}

RotWriter::~RotWriter() {
  closeFile();
}

void RotWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Logs may name children and sites: readable by the owner (the service's account) only.
bool RotWriter::openAppend() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : 0;
  return true;
}

int64_t RotWriter::appendAll(std::string_view data) {
  int64_t done = 0;
  while (done < int64_t(data.size())) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - size_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

void RotWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !openAppend()) return;
  if (size_ + int64_t(record.size()) > limit_) {
    closeFile();
    std::string old = path_.string() + ".old";
    // rename() replaces an earlier ".old"; when it fails the fresh file below starts over anyway.
    (void)std::rename(path_.c_str(), old.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    size_ = 0;
  }
  size_ += appendAll(record);
}

}  // namespace velmora::logfile
