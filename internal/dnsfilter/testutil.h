/*
 * Turns names and records into DNS messages through wire::Builder, and parses replies back so that
 * tests compare values instead of bytes. A query from MakeQuery feeds MakeAnswer, which copies its
 * ID and question; A and Cname supply records, and Decode reads the result. Decode signals a parse
 * failure just by returning a default Decoded.
 */
#pragma once
// Test helpers: building queries and answers, and reading replies back into plain records.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnsfilter/wire.h"

namespace velmora::dnsfilter::testutil {

struct Rec {
  std::string owner;  // presentation form, case as sent
  uint16_t type = 0;
  uint16_t cls = wire::kClassIN;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;  // raw; for CNAME use target
  std::string target;          // CNAME target, presentation form
};

struct Decoded {
  wire::Header h;
  std::string qname;
  uint16_t qtype = 0;
  std::vector<Rec> answer;
  int rcode() const { return h.Rcode(); }
  bool tc() const { return h.flags & wire::kFlagTC; }
};

struct QueryOpts {
  uint16_t id = 0x1234;
  int edns = -1;  // advertised UDP size of an OPT record; -1 for none
  uint16_t questions = 1;
  int opcode = 0;
};

inline std::vector<uint8_t> MakeQuery(std::string_view name, uint16_t type, QueryOpts o = {}) {
  std::vector<uint8_t> out;
  wire::Builder b(out);
  wire::Header h;
  h.id = o.id;
  // The opcode sits in bits 11 to 14: opcode 2 adds 0x1000 beside the RD flag.
  h.flags = static_cast<uint16_t>(wire::kFlagRD | (o.opcode & 0xF) << 11);
  h.qd = o.questions;
  // Must agree with the OPT written at the end, as the parser reads as many records as the counts
  // announce.
  h.ar = o.edns >= 0 ? 1 : 0;
  b.Header(h);
  for (int i = 0; i < o.questions; ++i) {
    // NameWire gives an empty string for the root, so its single zero byte is written by hand.
    b.RawName(name == "." ? std::string(1, '\0') : wire::NameWire(name));
    b.U16(type);
    b.U16(wire::kClassIN);
  }
  if (o.edns >= 0) {
    out.push_back(0);  // root owner
    b.U16(wire::kTypeOPT);
    b.U16(static_cast<uint16_t>(o.edns));
    b.U32(0);
    b.U16(0);
  }
  return out;
}

// An answer to `query` (its ID and question) holding `recs` in the answer section.
inline std::vector<uint8_t> MakeAnswer(const std::vector<uint8_t>& query, const std::vector<Rec>& recs,
                                       int rcode = 0) {
  auto q = wire::Parse(query);
  std::vector<uint8_t> out;
  wire::Builder b(out);
  wire::Header h;
  h.id = q ? q->h.id : 0;
  // rcode is not masked: keep it within 0 to 15, or it changes other flag bits.
  h.flags = static_cast<uint16_t>(wire::kFlagQR | wire::kFlagRD | wire::kFlagRA | rcode);
  h.qd = 1;
  h.an = static_cast<uint16_t>(recs.size());
  b.Header(h);
  if (q) b.Question(q->q);
  for (const auto& r : recs) {
    // NameRecord may compress the target against earlier names and fills in the length afterwards,
    // so rdata is ignored here.
    if (r.type == wire::kTypeCNAME)
      b.NameRecord(wire::NameWire(r.owner), r.type, r.cls, r.ttl, wire::NameWire(r.target));
    else
      b.Record(wire::NameWire(r.owner), r.type, r.cls, r.ttl, r.rdata);
  }
  return out;
}

inline Decoded Decode(const std::vector<uint8_t>& msg) {
  Decoded d;
  auto m = wire::Parse(msg);
  if (!m) return d;
  d.h = m->h;
  if (m->h.qd) {
    d.qname = wire::NameText(m->q.name);
    d.qtype = m->q.type;
  }
  // Records are parsed in section order, so the first h.an of them are the answers.
  for (size_t i = 0; i < m->h.an && i < m->records.size(); ++i) {
    const auto& s = m->records[i];
    Rec r;
    size_t off = s.off;
    std::string w;
    wire::ReadName(msg, off, w);
    r.owner = wire::NameText(w);
    r.type = s.type;
    r.cls = s.cls;
    // off now stands just past the owner: type at 0, class at 2, then the four TTL bytes at 4.
    r.ttl = static_cast<uint32_t>(wire::Get16(msg, off + 4)) << 16 | wire::Get16(msg, off + 6);
    r.rdata.assign(msg.begin() + static_cast<std::ptrdiff_t>(s.rdataOff),
                   msg.begin() + static_cast<std::ptrdiff_t>(s.rdataOff + s.rdlen));
    if (s.type == wire::kTypeCNAME) {
      std::string t;
      size_t roff = s.rdataOff;
      // Read from the whole message, because a compressed target points outside its own rdata.
      wire::ReadName(msg, roff, t);
      r.target = wire::NameText(t);
    }
    d.answer.push_back(std::move(r));
  }
  return d;
}

inline Rec A(std::string owner, uint32_t ttl, uint8_t last) {
  return Rec{std::move(owner), wire::kTypeA, wire::kClassIN, ttl, {192, 0, 2, last}, ""};
}
inline Rec Cname(std::string owner, uint32_t ttl, std::string target) {
  return Rec{std::move(owner), wire::kTypeCNAME, wire::kClassIN, ttl, {}, std::move(target)};
}

}  // namespace velmora::dnsfilter::testutil
