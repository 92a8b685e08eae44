#include "internal/ipc/lines.h"

namespace velmora::ipc {

using common::Error;

const Error kErrLineTooLong = Error::New("ipc : ligne trop longue");
const Error kErrEndOfData = Error::New("ipc : fin des données");

common::Result<std::optional<std::string>> LineSplitter::Next() {
  auto lf = buf_.find('\n', scanned_);
  if (lf == std::string::npos) {
    if (buf_.size() > max_) return kErrLineTooLong;
    scanned_ = buf_.size();
    return std::optional<std::string>();
  }
  if (lf > max_) return kErrLineTooLong;
  size_t end = lf;
  if (end > 0 && buf_[end - 1] == '\r') --end;
  std::optional<std::string> line(buf_.substr(0, end));
  buf_.erase(0, lf + 1);
  scanned_ = 0;
  return line;
}

common::Result<std::string> LineReader::ReadLine(platform::Deadline deadline) {
  char chunk[4096];
  for (;;) {
    auto line = split_.Next();
    if (!line) return line.error();
    if (*line) return std::move(**line);
    auto n = conn_.Read(chunk, sizeof(chunk), deadline);
    if (!n) return n.error();
    if (*n == 0) return kErrEndOfData;
    split_.Feed(std::string_view(chunk, *n));
  }
}

}  // namespace velmora::ipc
