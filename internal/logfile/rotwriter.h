#pragma once
// A log file that rotates itself: when a record would take the file past the size limit, the
// file becomes "<path>.old" (replacing the earlier one) and a fresh file is started. A file that
// cannot be opened never fails the caller: the record is lost and the next record tries again.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/log.h"

namespace velmora::logfile {

inline constexpr int64_t kMaxLogSize = 4194304;  // 4 MiB

class RotWriter final : public common::LogSink {
 public:
  explicit RotWriter(std::filesystem::path path, int64_t limit = kMaxLogSize);
  ~RotWriter() override;
  RotWriter(const RotWriter&) = delete;
  RotWriter& operator=(const RotWriter&) = delete;

  // Appends the record; rotation included, all under the writer's mutex.
  void Write(std::string_view record) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  bool openAppend();
  void closeFile();
  int64_t appendAll(std::string_view data);

  std::mutex mu_;
  const std::filesystem::path path_;
  const int64_t limit_;
  int fd_ = -1;       // the open file, or -1
  int64_t size_ = 0;  // bytes in the current file as far as we know
};

}  // namespace velmora::logfile
