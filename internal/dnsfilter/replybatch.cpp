#include "internal/dnsfilter/replybatch.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h, since Linux 4.18
#endif

namespace velmora::dnsfilter {

namespace {

// What one UDP datagram can carry, which a segmented send may not exceed as a whole.
constexpr size_t kMaxSegmentedBytes = 65507;

bool sameAddress(const sockaddr_storage* a, socklen_t alen, const sockaddr_storage* b, socklen_t blen) {
  return alen == blen && (a == b || std::memcmp(a, b, alen) == 0);
}

}  // namespace

bool ReplyBatch::Add(std::span<const uint8_t> reply, const sockaddr_storage* to, socklen_t toLen) {
  if (n_ == kMax) return false;
  replies_[n_++] = {reply.data(), reply.size(), to, toLen};
  return true;
}

size_t ReplyBatch::plan() {
  std::array<bool, kMax> taken{};
  size_t nmsg = 0, niov = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (taken[i]) continue;
    const Reply& r = replies_[i];
    first_[nmsg] = niov;
    iov_[niov++] = {const_cast<uint8_t*>(r.data), r.len};
    size_t count = 1;
    // Later replies of the same size to the same address join this one. A batch holds a few
    // dozen replies, so the quadratic scan costs less than one system call.
    for (size_t j = i + 1; segment_ && j < n_ && count < kMaxSegments; ++j) {
      const Reply& o = replies_[j];
      if (taken[j] || o.len != r.len || (count + 1) * r.len > kMaxSegmentedBytes ||
          !sameAddress(o.to, o.toLen, r.to, r.toLen))
        continue;
      taken[j] = true;
      iov_[niov++] = {const_cast<uint8_t*>(o.data), o.len};
      ++count;
    }
    msghdr& h = msgs_[nmsg].msg_hdr;
    h = {};
    h.msg_name = const_cast<sockaddr_storage*>(r.to);
    h.msg_namelen = r.toLen;
    h.msg_iov = &iov_[first_[nmsg]];
    h.msg_iovlen = count;
    if (count > 1) {
      h.msg_control = ctl_[nmsg].data();
      h.msg_controllen = kCtl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(r.len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    ++nmsg;
  }
  return nmsg;
}

void ReplyBatch::Send(int fd) {
  const size_t nmsg = plan();
  for (size_t sent = 0; sent < nmsg;) {
    const int r = ::sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(nmsg - sent), MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    const int err = errno;
    msghdr& h = msgs_[sent].msg_hdr;
    if (h.msg_iovlen > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      // The kernel does not segment here: these replies, and every later batch, one by one.
      segment_ = false;
      for (size_t k = 0; k < h.msg_iovlen; ++k)
        ::sendto(fd, h.msg_iov[k].iov_base, h.msg_iov[k].iov_len, MSG_DONTWAIT,
                 static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    }
    ++sent;  // skip the message that failed (for example to a vanished client) and go on
  }
  n_ = 0;
}

}  // namespace velmora::dnsfilter
