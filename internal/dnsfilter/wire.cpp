#include "internal/dnsfilter/wire.h"

#include <algorithm>

namespace velmora::dnsfilter::wire {

using common::Error;

namespace {

const Error kErrMalformed = Error::New("message DNS mal formé");
const Error kErrShort = Error::New("message DNS trop court");

// A name ends after at most this many compression jumps; every jump must also go backwards,
// so a loop is impossible even before the cap.
constexpr int kMaxJumps = 64;

bool readName(std::span<const uint8_t> msg, size_t& off, std::string* out) {
  const size_t start = out ? out->size() : 0;
  size_t pos = off;
  size_t seg = pos;  // start of the labels read but not yet copied: copied in one go
  size_t len = 0;    // wire length of the uncompressed name so far
  bool jumped = false;
  int jumps = 0;
  auto fail = [&] {
    if (out) out->resize(start);
    return false;
  };
  auto flush = [&] {
    if (out) out->append(reinterpret_cast<const char*>(msg.data() + seg), pos - seg);
  };
  for (;;) {
    if (pos >= msg.size()) return fail();
    const uint8_t c = msg[pos];
    if (c == 0) {
      if (len + 1 > kMaxNameLen) return fail();
      flush();
      if (out) out->push_back(0);
      if (!jumped) off = pos + 1;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return fail();
      const size_t target = static_cast<size_t>(c & 0x3F) << 8 | msg[pos + 1];
      if (target >= pos || ++jumps > kMaxJumps) return fail();
      flush();
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = seg = target;
      continue;
    }
    if ((c & 0xC0) != 0) return fail();  // extended label types are not in use
    if (pos + 1 + c > msg.size()) return fail();
    len += 1 + c;
    if (len + 1 > kMaxNameLen) return fail();
    pos += 1 + c;
  }
}

}  // namespace

bool ReadHeader(std::span<const uint8_t> msg, Header& h) {
  if (msg.size() < kHeaderLen) return false;
  h.id = Get16(msg, 0);
  h.flags = Get16(msg, 2);
  h.qd = Get16(msg, 4);
  h.an = Get16(msg, 6);
  h.ns = Get16(msg, 8);
  h.ar = Get16(msg, 10);
  return true;
}

bool ReadName(std::span<const uint8_t> msg, size_t& off, std::string& out) {
  return readName(msg, off, &out);
}

namespace {

// Parses into m, reusing its buffers: the readers parse every query into the same Message.
const Error* parseInto(std::span<const uint8_t> msg, Message& m) {
  m.q.name.clear();
  m.q.type = m.q.cls = 0;
  m.records.clear();
  m.opt = -1;
  m.ednsDO = false;
  if (!ReadHeader(msg, m.h)) return &kErrShort;
  size_t off = kHeaderLen;
  for (unsigned i = 0; i < m.h.qd; ++i) {
    if (!readName(msg, off, i == 0 ? &m.q.name : nullptr)) return &kErrMalformed;
    if (off + 4 > msg.size()) return &kErrMalformed;
    if (i == 0) {
      m.q.type = Get16(msg, off);
      m.q.cls = Get16(msg, off + 2);
    }
    off += 4;
  }
  m.questionsEnd = off;
  const size_t total = size_t{m.h.an} + m.h.ns + m.h.ar;
  // Each record takes at least 11 bytes: never reserve more than the message can hold.
  m.records.reserve(std::min(total, (msg.size() - off) / 11));
  for (size_t i = 0; i < total; ++i) {
    RecordSpan r;
    r.off = off;
    if (!readName(msg, off, nullptr)) return &kErrMalformed;
    if (off + 10 > msg.size()) return &kErrMalformed;
    r.type = Get16(msg, off);
    r.cls = Get16(msg, off + 2);
    r.rdlen = Get16(msg, off + 8);
    off += 10;
    if (off + r.rdlen > msg.size()) return &kErrMalformed;
    r.rdataOff = off;
    off += r.rdlen;
    r.len = off - r.off;
    if (i >= size_t{m.h.an} + m.h.ns && r.type == kTypeOPT) {
      m.opt = static_cast<int>(m.records.size());
      m.ednsDO = (msg[r.rdataOff - 4] & 0x80) != 0;  // high bit of the flags in the TTL field
    }
    m.records.push_back(r);
  }
  // Bytes after the last record are ignored, as most resolvers do; they are never copied into a
  // truncated reply.
  return nullptr;
}

}  // namespace

common::Result<Message> Parse(std::span<const uint8_t> msg) {
  Message m;
  if (const Error* e = parseInto(msg, m)) return *e;
  return m;
}

bool Parse(std::span<const uint8_t> msg, Message& m) {
  return parseInto(msg, m) == nullptr;
}

bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> answer) {
  if (query.size() < kHeaderLen || answer.size() < kHeaderLen || Get16(query, 4) < 1 || Get16(answer, 4) != 1)
    return false;
  std::string qn, an;
  size_t qo = kHeaderLen, ao = kHeaderLen;
  if (!readName(query, qo, &qn) || !readName(answer, ao, &an)) return false;
  if (qo + 4 > query.size() || ao + 4 > answer.size()) return false;
  if (Get16(query, qo) != Get16(answer, ao) || Get16(query, qo + 2) != Get16(answer, ao + 2)) return false;
  if (qn.size() != an.size()) return false;
  // Label length bytes are below 64, so folding letters never changes them.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < qn.size(); ++i)
    if (lower(qn[i]) != lower(an[i])) return false;
  return true;
}

namespace {

// Bytes written as they are in presentation form.
bool plainByte(uint8_t b) {
  switch (b) {
    case '.':
    case '(':
    case ')':
    case ';':
    case ' ':
    case '@':
    case '"':
    case '\\':
      return false;
    default:
      return b >= ' ' && b <= '~';
  }
}

}  // namespace

void NameTextTo(std::string_view wire, std::string& s) {
  s.clear();
  size_t pos = 0;
  while (pos < wire.size() && wire[pos] != 0) {
    const size_t n = static_cast<uint8_t>(wire[pos]);
    const size_t end = std::min(wire.size(), pos + 1 + n);
    const std::string_view label = wire.substr(pos + 1, end - pos - 1);
    // Usual labels need no escape: copied whole.
    if (std::all_of(label.begin(), label.end(), [](char c) { return plainByte(static_cast<uint8_t>(c)); })) {
      s.append(label);
    } else {
      for (char c : label) {
        const auto b = static_cast<uint8_t>(c);
        if (plainByte(b)) {
          s.push_back(c);
        } else if (b >= ' ' && b <= '~') {
          s.push_back('\\');
          s.push_back(c);
        } else {
          s.push_back('\\');
          s.push_back(static_cast<char>('0' + b / 100));
          s.push_back(static_cast<char>('0' + b / 10 % 10));
          s.push_back(static_cast<char>('0' + b % 10));
        }
      }
    }
    s.push_back('.');
    pos += 1 + n;
  }
  if (s.empty()) s.push_back('.');  // the root
}

std::string NameText(std::string_view wire) {
  std::string s;
  NameTextTo(wire, s);
  return s;
}

std::string NameWire(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return {};
  std::string w;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > 63) return {};
    w.push_back(static_cast<char>(label.size()));
    w.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  w.push_back(0);
  if (w.size() > kMaxNameLen) return {};
  return w;
}

Builder::Builder(std::vector<uint8_t>& out) : out_(out) {
  out_.clear();
}

Builder::Builder(std::vector<uint8_t>& out, AppendTag) : out_(out) {}

void Builder::Header(const wire::Header& h) {
  U16(h.id);
  U16(h.flags);
  U16(h.qd);
  U16(h.an);
  U16(h.ns);
  U16(h.ar);
}

void Builder::Question(const wire::Question& q) {
  Name(q.name);
  U16(q.type);
  U16(q.cls);
}

void Builder::Name(std::string_view w) {
  size_t pos = 0;
  while (pos < w.size() && w[pos] != 0) {
    const std::string_view suffix = w.substr(pos);
    for (const auto& s : names_) {
      if (s.wire == suffix) {
        U16(static_cast<uint16_t>(0xC000 | s.off));
        return;
      }
    }
    if (out_.size() < 0x3FFF) names_.push_back({std::string(suffix), static_cast<uint16_t>(out_.size())});
    const size_t n = static_cast<uint8_t>(w[pos]);
    const size_t end = std::min(w.size(), pos + 1 + n);
    out_.insert(out_.end(), w.begin() + static_cast<std::ptrdiff_t>(pos),
                w.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  out_.push_back(0);
}

void Builder::RawName(std::string_view w) {
  out_.insert(out_.end(), w.begin(), w.end());
}

void Builder::U16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Builder::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void Builder::Bytes(std::span<const uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
}

void Builder::Record(std::string_view owner, uint16_t type, uint16_t cls, uint32_t ttl,
                     std::span<const uint8_t> rdata) {
  Name(owner);
  U16(type);
  U16(cls);
  U32(ttl);
  U16(static_cast<uint16_t>(rdata.size()));
  Bytes(rdata);
}

void Builder::NameRecord(std::string_view owner, uint16_t type, uint16_t cls, uint32_t ttl,
                         std::string_view target) {
  Name(owner);
  U16(type);
  U16(cls);
  U32(ttl);
  const size_t lenAt = out_.size();
  U16(0);
  Name(target);
  Put16(out_, lenAt, static_cast<uint16_t>(out_.size() - lenAt - 2));
}

void Builder::Opt(uint16_t udpSize, bool dnssecOK) {
  out_.push_back(0);  // root owner
  U16(kTypeOPT);
  U16(udpSize);
  U32(dnssecOK ? 0x8000u : 0u);  // extended code 0, version 0, flags
  U16(0);                        // no options
}

void Builder::Counts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  if (out_.size() < kHeaderLen) return;
  Put16(out_, 4, qd);
  Put16(out_, 6, an);
  Put16(out_, 8, ns);
  Put16(out_, 10, ar);
}

void Truncate(std::vector<uint8_t>& msg, const Message& m, size_t size) {
  size = std::max<size_t>(size, 512);
  if (msg.size() <= size) return;
  std::span<const uint8_t> opt;
  if (m.opt >= 0) {
    const auto& o = m.records[static_cast<size_t>(m.opt)];
    opt = std::span<const uint8_t>(msg).subspan(o.off, o.len);
  }
  const size_t budget = size > opt.size() ? size - opt.size() : 0;
  std::vector<uint8_t> out(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(m.questionsEnd));
  uint16_t kept[3] = {0, 0, 0};
  size_t keptTotal = 0;
  const size_t bounds[2] = {m.h.an, size_t{m.h.an} + m.h.ns};
  for (size_t i = 0; i < m.records.size(); ++i) {
    // Records after the OPT are dropped with it moved to the end: moving them would shift the
    // targets of their compression pointers.
    if (static_cast<int>(i) == m.opt) break;
    const auto& r = m.records[i];
    if (out.size() + r.len > budget) break;
    out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(r.off),
               msg.begin() + static_cast<std::ptrdiff_t>(r.off + r.len));
    ++kept[i < bounds[0] ? 0 : i < bounds[1] ? 1 : 2];
    ++keptTotal;
  }
  const size_t others = m.records.size() - (m.opt >= 0 ? 1 : 0);
  out.insert(out.end(), opt.begin(), opt.end());
  if (!opt.empty()) ++kept[2];
  uint16_t flags = Get16(out, 2);
  if (keptTotal < others) flags |= kFlagTC;
  Put16(out, 2, flags);
  Put16(out, 6, kept[0]);
  Put16(out, 8, kept[1]);
  Put16(out, 10, kept[2]);
  // A compression pointer may lead to labels past the cut (a pointer into the header whose labels
  // run on beyond the record, which only a hostile upstream sends): what was cut would not parse.
  // The client then gets the question alone, or the bare header, marked truncated, and asks again
  // over TCP.
  if (!Parse(out)) {
    out.resize(m.questionsEnd);
    out.insert(out.end(), opt.begin(), opt.end());
    Put16(out, 2, flags | kFlagTC);
    Put16(out, 6, 0);
    Put16(out, 8, 0);
    Put16(out, 10, opt.empty() ? 0 : 1);
    if (!Parse(out)) {
      out.resize(kHeaderLen);
      for (size_t at : {4, 6, 8, 10}) Put16(out, at, 0);
    }
  }
  msg.swap(out);
}

}  // namespace velmora::dnsfilter::wire
