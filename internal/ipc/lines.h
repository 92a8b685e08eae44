#pragma once
// Line framing of the pipe: lines end with LF, one CR before it is dropped, and a line holds
// at most kMaxLine bytes before its LF; a longer one ends the connection.
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "internal/ipc/messages.h"
#include "internal/platform/pipe.h"

namespace velmora::ipc {

extern const common::Error kErrLineTooLong;  // "ipc : ligne trop longue"
extern const common::Error kErrEndOfData;    // "ipc : fin des données"

// Cuts a byte stream into lines; no I/O, so it can be fed anything.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = kMaxLine) : max_(maxLine) {}
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole line, or nothing until more bytes come; kErrLineTooLong once the line
  // being read is longer than the limit (the splitter is then unusable).
  common::Result<std::optional<std::string>> Next();

 private:
  size_t max_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ already known to hold no LF
};

// Reads lines from a connection, 4 KiB at a time.
class LineReader {
 public:
  explicit LineReader(platform::PipeConn& conn, size_t maxLine = kMaxLine) : conn_(conn), split_(maxLine) {}
  // kErrEndOfData at the end of the stream (a partial last line is dropped), the read's
  // error otherwise (platform::kErrPipeTimeout when the deadline passes).
  common::Result<std::string> ReadLine(platform::Deadline deadline);

 private:
  platform::PipeConn& conn_;
  LineSplitter split_;
};

}  // namespace velmora::ipc
