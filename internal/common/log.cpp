/*
 * Builds one text line per record and hands it to the sinks. The initializer-list overload of Log
 * copies its attributes into a vector and calls the other, which drops low levels, reads the clock
 * once, formats once and gives the same line to the sinks in turn. MemorySink guards its lines
 * with one mutex, so records can be added and read from different threads.
 */
#include "internal/common/log.h"

#include <unistd.h>

#include "internal/common/quote.h"
#include "internal/common/rfc3339.h"

namespace velmora::common {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FormatRecord(SysTime t, Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line = "time=" + FormatRFC3339MilliLocal(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += LogValue(a.value);
  }
  line += '\n';
  return line;
}

// Only a reference to the clock is kept, so the clock must outlive the logger.
Logger::Logger(std::vector<std::shared_ptr<LogSink>> sinks, const WallClock& clock)
    : sinks_(std::move(sinks)), clock_(clock) {}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(std::vector<std::shared_ptr<LogSink>>{}); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  // Tested before the clock is read and the line built, so a dropped record costs neither.
  if (level < Level::Info || sinks_.empty()) return;
  std::string line = FormatRecord(clock_.Now(), level, msg, attrs);
  for (const auto& s : sinks_)
    if (s) s->Write(line);
}

void StderrSink::Write(std::string_view line) {
  // One write call per record keeps lines from different threads whole.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

// The fragments must all occur in the same line, in no set order; an empty list matches as soon as
// one line is stored.
bool MemorySink::Contains(std::initializer_list<std::string_view> fragments) const {
  std::lock_guard l(mu_);
  for (const auto& line : lines_) {
    bool all = true;
    for (auto f : fragments)
      if (line.find(f) == std::string::npos) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return false;
}

std::string MemorySink::All() const {
  std::lock_guard l(mu_);
  std::string out;
  for (const auto& line : lines_) out += line;
  return out;
}

}  // namespace velmora::common
