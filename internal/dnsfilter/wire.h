#pragma once
// DNS wire format, written by hand: we only need to read queries and upstream answers, build a
// handful of reply shapes and truncate. Every read is bounds-checked; a malformed message is an
// error, never a crash. Names are kept in uncompressed wire form (length-prefixed labels, final
// zero byte) with their case as received.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::dnsfilter::wire {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameLen = 255;

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kFlagRD = 0x0100;
constexpr uint16_t kFlagRA = 0x0080;
constexpr uint16_t kFlagCD = 0x0010;

constexpr int kRcodeNoError = 0;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeServFail = 2;
constexpr int kRcodeNXDomain = 3;
constexpr int kRcodeNotImp = 4;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  int Opcode() const { return (flags >> 11) & 0xF; }
  int Rcode() const { return flags & 0xF; }
};

struct Question {
  std::string name;  // wire form, case as received
  uint16_t type = 0;
  uint16_t cls = 0;
};

// Where one resource record sits in the message it was read from.
struct RecordSpan {
  size_t off = 0;
  size_t len = 0;
  uint16_t type = 0;
  uint16_t cls = 0;
  size_t rdataOff = 0;  // offset of RDATA in the message
  uint16_t rdlen = 0;
};

// The layout of a parsed message: header, first question, and the records of the three
// sections in order (their spans only; record contents stay in the original bytes).
struct Message {
  Header h;
  Question q;               // the first question, when h.qd > 0
  size_t questionsEnd = 0;  // offset just past the question section
  std::vector<RecordSpan> records;
  int opt = -1;  // index in records of the last OPT record of the additional section, or -1
  bool ednsDO = false;  // the DNSSEC OK bit of that OPT record
  uint16_t EdnsSize() const { return opt >= 0 ? records[static_cast<size_t>(opt)].cls : 0; }
};

// Reads a whole message; any out-of-bounds field, bad label, forward or looping compression
// pointer, over-long name or trailing garbage is an error.
common::Result<Message> Parse(std::span<const uint8_t> msg);
// The same into m, reusing its buffers (m is reset first). False when malformed or short.
bool Parse(std::span<const uint8_t> msg, Message& m);
// Reads only the 12-byte header.
bool ReadHeader(std::span<const uint8_t> msg, Header& h);

// Reads the (possibly compressed) name at off into wire form appended to out, and moves off
// past the name's bytes in place. False when malformed.
bool ReadName(std::span<const uint8_t> msg, size_t& off, std::string& out);

// Presentation form of a wire name: labels joined by dots, a final dot, special bytes escaped
// ("\." for a dot inside a label, "\DDD" for unprintable bytes), so that a label holding a dot
// can never pass for two labels.
std::string NameText(std::string_view wire);
// The same into s (replaced), reusing its buffer.
void NameTextTo(std::string_view wire, std::string& s);
// Wire form of a dotted host name ("a.b" or "a.b."). Empty when it is not a valid name.
std::string NameWire(std::string_view text);

// True when the answer's only question is the query's first one: same type and class, and the
// same name compared without regard to ASCII case (resolvers may echo the case they were sent or
// their own). Both messages are read with bounds checks; anything malformed is no match.
bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> answer);

// Builds messages into a caller-owned buffer, compressing repeated owner names.
class Builder {
 public:
  explicit Builder(std::vector<uint8_t>& out);
  // Goes on after what out already holds (no name in it is offered for compression).
  enum AppendTag { kAppend };
  Builder(std::vector<uint8_t>& out, AppendTag);
  void Header(const wire::Header& h);
  void Question(const wire::Question& q);
  void Name(std::string_view wireName);
  // A name written out whole, without being offered to later names for compression.
  void RawName(std::string_view wireName);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(std::span<const uint8_t> b);
  // One record whose RDATA is given raw.
  void Record(std::string_view owner, uint16_t type, uint16_t cls, uint32_t ttl,
              std::span<const uint8_t> rdata);
  // One record whose RDATA is a single name (CNAME).
  void NameRecord(std::string_view owner, uint16_t type, uint16_t cls, uint32_t ttl, std::string_view target);
  // An OPT record (root owner) advertising `udpSize`, with the DNSSEC OK bit when `dnssecOK`.
  void Opt(uint16_t udpSize, bool dnssecOK);
  // Rewrites the four section counts.
  void Counts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar);

 private:
  struct Suffix {
    std::string wire;
    uint16_t off;
  };
  std::vector<uint8_t>& out_;
  std::vector<Suffix> names_;
};

// Shrinks msg (parsed as m) to at most size bytes (never below 512) the way resolvers expect:
// the records that fit are kept in order, the first that does not fit and all after it are
// dropped, an OPT record is kept at the end, and TC is set when anything was dropped.
void Truncate(std::vector<uint8_t>& msg, const Message& m, size_t size);

inline uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
inline void Put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

}  // namespace velmora::dnsfilter::wire
