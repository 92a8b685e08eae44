#pragma once
// The replies one UDP reader answers in place for one batch of queries, sent with as few system
// calls and as little kernel work as the socket allows. Replies of the same size to the same client
// (one stub resolver asking for many names of one shape, as a page load does) leave as one UDP GSO
// send: the kernel routes and builds one packet and cuts it into the datagrams at the last moment,
// so the client still receives one datagram per reply, byte for byte. Where the kernel refuses
// segmentation (an old kernel, a device without checksum offload), the batch falls back to one
// datagram per message for the rest of the socket's life.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::dnsfilter {

class ReplyBatch {
 public:
  static constexpr size_t kMax = 64;  // replies per batch
  // Datagrams per segmented send: the kernel's limit on every version that has segmentation.
  static constexpr size_t kMaxSegments = 64;

  // The reply and the address must stay valid until Send returns. False when the batch is full.
  bool Add(std::span<const uint8_t> reply, const sockaddr_storage* to, socklen_t toLen);
  size_t Size() const { return n_; }
  // Sends every reply (a datagram the kernel refuses, for example to a vanished client, is
  // skipped) and empties the batch.
  void Send(int fd);
  // Off after the kernel refused a segmented send once.
  bool Segmenting() const { return segment_; }
  void DisableSegmenting() { segment_ = false; }

 private:
  struct Reply {
    const uint8_t* data;
    size_t len;
    const sockaddr_storage* to;
    socklen_t toLen;
  };
  // Lays the replies out as messages, grouping same-size replies to one address; returns the
  // number of messages.
  size_t plan();

  std::array<Reply, kMax> replies_{};
  size_t n_ = 0;
  bool segment_ = true;
  // The planned messages: iovecs in message order, one control buffer per message.
  std::array<iovec, kMax> iov_{};
  std::array<mmsghdr, kMax> msgs_{};
  std::array<size_t, kMax> first_{};  // index in iov_ of each message's first reply
  static constexpr size_t kCtl = CMSG_SPACE(sizeof(uint16_t));
  alignas(cmsghdr) std::array<std::array<uint8_t, kCtl>, kMax> ctl_{};
};

}  // namespace velmora::dnsfilter
