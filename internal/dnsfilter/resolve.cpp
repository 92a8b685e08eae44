#include "internal/dnsfilter/resolve.h"

#include <algorithm>
#include <cstring>

#include "internal/common/crypto.h"
#include "internal/dnsfilter/tables.h"

namespace velmora::dnsfilter {

std::string_view String(Action a) {
  switch (a) {
    case Action::Block:
      return "block";
    case Action::Rewrite:
      return "rewrite";
    default:
      return "allow";
  }
}

namespace {

constexpr uint32_t kLocalTtl = 60;
// The UDP size we advertise in our own OPT records: the size we truncate to at most.
constexpr uint16_t kOurUdpSize = 1232;

// A client that sent EDNS expects it back in every reply (RFC 6891), local ones included.
uint16_t optCount(const wire::Message& q) {
  return q.opt >= 0 ? 1 : 0;
}
void addOpt(const wire::Message& q, wire::Builder& b) {
  if (q.opt >= 0) b.Opt(kOurUdpSize, q.ednsDO);
}

// Header of a reply to q with the given code; the question count is set by the caller.
wire::Header replyHeader(const wire::Header& q, int rcode) {
  wire::Header h;
  h.id = q.id;
  const auto opcode = static_cast<uint16_t>(q.Opcode());
  h.flags = static_cast<uint16_t>(wire::kFlagQR | opcode << 11 | wire::kFlagRA | (rcode & 0xF));
  if (opcode == 0) h.flags |= q.flags & (wire::kFlagRD | wire::kFlagCD);
  return h;
}

// The base reply: the query's first question (if any) and no records.
void baseReply(const wire::Message& q, int rcode, std::vector<uint8_t>& out) {
  wire::Builder b(out);
  wire::Header h = replyHeader(q.h, rcode);
  h.qd = q.h.qd > 0 ? 1 : 0;
  h.ar = optCount(q);
  b.Header(h);
  if (h.qd) b.Question(q.q);
  addOpt(q, b);
}

// Written straight into the reply buffer, whose capacity the reader's slot keeps: the most
// frequent local answer costs no allocation and no byte-by-byte building.
void blockedReply(const wire::Message& q, std::vector<uint8_t>& out) {
  const bool a = q.q.type == wire::kTypeA, aaaa = q.q.type == wire::kTypeAAAA;
  const size_t rdlen = a ? 4 : aaaa ? 16 : 0;
  const size_t name = q.q.name.size();
  const size_t answer = rdlen ? 2 + 2 + 2 + 4 + 2 + rdlen : 0;  // pointer, type, class, TTL, length, data
  const size_t opt = q.opt >= 0 ? 11 : 0;
  out.resize(wire::kHeaderLen + name + 4 + answer);
  wire::Header h = replyHeader(q.h, wire::kRcodeNoError);
  h.qd = 1;
  h.an = rdlen ? 1 : 0;
  h.ar = optCount(q);
  uint8_t* p = out.data();
  auto put16 = [&p](uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
  };
  for (uint16_t v : {h.id, h.flags, h.qd, h.an, h.ns, h.ar}) put16(v);
  std::memcpy(p, q.q.name.data(), name);
  p += name;
  put16(q.q.type);
  put16(q.q.cls);
  if (rdlen) {
    put16(0xC000 | wire::kHeaderLen);  // the owner is the question's name as received
    put16(q.q.type);
    put16(wire::kClassIN);
    put16(static_cast<uint16_t>(kLocalTtl >> 16));
    put16(static_cast<uint16_t>(kLocalTtl));
    put16(static_cast<uint16_t>(rdlen));
    std::memset(p, 0, rdlen);
  }
  if (opt) {
    wire::Builder b(out, wire::Builder::kAppend);
    addOpt(q, b);
  }
}

void refuse(std::span<const uint8_t> in, int rcode, std::vector<uint8_t>& out) {
  wire::Header qh;
  wire::ReadHeader(in, qh);
  wire::Builder b(out);
  b.Header(replyHeader(qh, rcode));
}

// Into s, whose buffer the reader's slot keeps from one query to the next.
void decidedName(std::string_view wireName, std::string& s) {
  wire::NameTextTo(wireName, s);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!s.empty() && s.back() == '.') s.pop_back();
}

uint16_t randomId() {
  auto r = common::RandomBytes(2);
  if (!r || r->size() != 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>((*r)[0]) << 8 | static_cast<uint8_t>((*r)[1]));
}

void rewritten(Work& w, const ExchangeFunc& exchange) {
  const wire::Message& q = w.m;
  std::string target = w.d.target;
  if (target.empty() || target.back() != '.') target.push_back('.');
  const std::string tw = wire::NameWire(target);
  if (tw.empty()) return baseReply(q, wire::kRcodeServFail, w.reply);

  std::vector<uint8_t> sub;
  {
    wire::Builder b(sub);
    wire::Header h;
    h.id = randomId();
    h.flags = wire::kFlagRD;
    h.qd = 1;
    b.Header(h);
    b.Question({tw, q.q.type, wire::kClassIN});
  }
  auto r = exchange(sub);
  if (!r) return baseReply(q, wire::kRcodeServFail, w.reply);
  const std::vector<uint8_t>& ans = *r;
  auto am = wire::Parse(ans);
  if (!am) return baseReply(q, wire::kRcodeServFail, w.reply);

  wire::Builder b(w.reply);
  wire::Header h = replyHeader(q.h, am->h.Rcode());
  h.qd = 1;
  b.Header(h);
  b.Question(q.q);
  b.NameRecord(q.q.name, wire::kTypeCNAME, wire::kClassIN, kLocalTtl, tw);
  uint16_t an = 1;
  std::string owner, rname;
  for (size_t i = 0; i < am->h.an && i < am->records.size(); ++i) {
    const auto& rec = am->records[i];
    if (rec.type != q.q.type && rec.type != wire::kTypeCNAME) continue;
    owner.clear();
    size_t off = rec.off;
    if (!wire::ReadName(ans, off, owner)) continue;
    const uint32_t ttl = static_cast<uint32_t>(wire::Get16(ans, off + 4)) << 16 | wire::Get16(ans, off + 6);
    if (rec.type == wire::kTypeCNAME) {
      rname.clear();
      size_t roff = rec.rdataOff;
      // The target is read within the whole message (it may point back), but must end inside
      // the record's own data.
      if (!wire::ReadName(ans, roff, rname) || roff != rec.rdataOff + rec.rdlen) continue;
      b.NameRecord(owner, rec.type, rec.cls, ttl, rname);
    } else {
      b.Record(owner, rec.type, rec.cls, ttl, std::span<const uint8_t>(ans).subspan(rec.rdataOff, rec.rdlen));
    }
    if (w.reply.size() > 65535) break;
    ++an;
  }
  addOpt(q, b);
  b.Counts(1, an, 0, optCount(q));
}

void forwardedReply(Work& w, common::Result<std::vector<uint8_t>> r) {
  // A replacement exchange may hand back anything: only a well-formed message is passed on.
  if (!r || !wire::Parse(*r)) return baseReply(w.m, wire::kRcodeServFail, w.reply);
  w.reply = std::move(*r);
  wire::Put16(w.reply, 0, w.m.h.id);
}

// Failed, then the client's size limit.
void finishReply(Work& w) {
  w.ev.failed = w.reply.size() >= wire::kHeaderLen && (wire::Get16(w.reply, 2) & 0xF) == wire::kRcodeServFail;
  if (w.limit && w.reply.size() > w.limit) {
    auto m = wire::Parse(w.reply);
    if (m) wire::Truncate(w.reply, *m, w.limit);
  }
}

}  // namespace

size_t UdpLimit(const wire::Message& q) {
  if (q.opt < 0) return 512;
  // Below 512 means 512 (RFC 6891): a client never gets less than plain DNS would give it.
  return std::clamp<size_t>(q.EdnsSize(), 512, kOurUdpSize);
}

Step Begin(std::span<const uint8_t> in, bool overUDP, const DecideFunc& decide,
           const common::WallClock& clock, Work& w) {
  w.reply.clear();
  w.query.clear();
  w.hasEvent = false;
  w.limit = 0;
  wire::Header h;
  // Too short to answer, or itself a response: answering could start a loop between two servers.
  if (!wire::ReadHeader(in, h) || (h.flags & wire::kFlagQR)) return Step::Drop;
  if (!wire::Parse(in, w.m)) {
    refuse(in, wire::kRcodeFormErr, w.reply);
    return Step::Reply;
  }
  if (w.m.h.qd != 1 || w.m.h.Opcode() != 0) {
    baseReply(w.m, wire::kRcodeNotImp, w.reply);
    return Step::Reply;
  }
  decidedName(w.m.q.name, w.name);
  w.d = decide(w.name);
  w.ev.time = clock.Now();
  w.ev.domain = w.name;
  w.ev.qtype = w.m.q.type;
  w.ev.action = w.d.action;
  w.ev.category = w.d.category;
  w.ev.reason = w.d.reason;
  w.ev.failed = false;
  w.hasEvent = true;
  w.limit = overUDP ? UdpLimit(w.m) : 0;

  if (w.d.action == Action::Block) {
    if (w.name == kCanaryDomain)
      baseReply(w.m, wire::kRcodeNXDomain, w.reply);  // the one answer that turns Firefox's own DoH off
    else
      blockedReply(w.m, w.reply);
    return Step::Reply;
  }
  if (w.d.action == Action::Rewrite) {
    if (w.m.q.type != wire::kTypeA && w.m.q.type != wire::kTypeAAAA) {
      baseReply(w.m, wire::kRcodeNoError, w.reply);
      return Step::Reply;
    }
    return Step::Upstream;
  }
  w.query.assign(in.begin(), in.end());
  return Step::Upstream;
}

void Finish(Work& w, const ExchangeFunc& exchange) {
  if (w.d.action == Action::Rewrite)
    rewritten(w, exchange);
  else
    forwardedReply(w, exchange(w.query));
  finishReply(w);
}

void FinishForward(Work& w, common::Result<std::vector<uint8_t>> answer) {
  forwardedReply(w, std::move(answer));
  finishReply(w);
}

Resolution Server::Resolve(std::span<const uint8_t> query, bool overUDP, const DecideFunc& decide) {
  Work w;
  const Step s = Begin(query, overUDP, decide, *Clock, w);
  if (s == Step::Drop) return {};
  if (s == Step::Upstream) Finish(w, [this](std::span<const uint8_t> q) { return exchange(q); });
  Resolution r;
  r.reply = std::move(w.reply);
  if (w.hasEvent) r.event = std::move(w.ev);
  return r;
}

}  // namespace velmora::dnsfilter
