#pragma once
// Structured log records, one line each:
//   time=2026-12-15T06:05:59.123+01:00 level=INFO msg="service prêt" appareil=dev-1 version=0.6.9
// Values that are empty or hold a blank, a quote, an equals sign or a control character are
// quoted with backslash escapes. DEBUG records are dropped (the minimum level is INFO).
// Messages and keys are French. Never pass a secret (key, code, seed, token) as a value.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace velmora::common {

enum class Level { Debug, Info, Warn, Error };
std::string_view LevelName(Level l);

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  std::string key;
  std::string value;
};

// Where formatted lines go (each line ends with "\n").
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The whole line for a record, "\n" included; time in the process's local zone.
std::string FormatRecord(SysTime t, Level level, std::string_view msg, const std::vector<Attr>& attrs);

class Logger {
 public:
  // Records go to every sink, in order; a null sink is skipped.
  explicit Logger(std::vector<std::shared_ptr<LogSink>> sinks, const WallClock& clock = SystemWall());
  // A logger that writes nothing.
  static std::shared_ptr<Logger> Discard();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
  const WallClock& clock_;
};

// Sink writing to standard error.
class StderrSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
};

// Sink keeping lines in memory, for tests.
class MemorySink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // True when some line contains every one of the given fragments.
  bool Contains(std::initializer_list<std::string_view> fragments) const;
  std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::common
