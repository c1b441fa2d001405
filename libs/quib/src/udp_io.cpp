/*
 * Batched datagram I/O on a non-blocking UDP socket. Receiver gives recvmmsg one fixed slice per
 * message of one buffer and returns spans into them, which the next receive overwrites. Sender
 * places datagrams back to back through room() and commit(). It sends each run of equal segments,
 * where only the last may be shorter, as one UDP_SEGMENT sendmsg and falls back to per-datagram
 * sendto when GSO fails. flush sends a partial run.
 */
#include "udp_io.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace vusk::quib::detail {

void tune_socket(int fd) {
  // 4 << 20 is 4 MiB. Failures are ignored and leave the kernel's sizes in place.
  const int size = 4 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  // Beyond the system's limit where the process may.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  // Sets don't-fragment without letting the kernel's path MTU estimate cap sends, so an oversized
  // probe is sent and lost rather than fragmented.
  const int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
}

// 32 × 65536 bytes, one slice per message in a batch.
Receiver::Receiver() : buffers_(kBatch * kRecvBuffer), out_(kBatch) {}

std::span<const Received> Receiver::receive(int fd, int& error) {
  error = 0;
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage addrs[kBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {buffers_.data() + i * kRecvBuffer, kRecvBuffer};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
  }
  int n;
  // Retries only on EINTR; MSG_DONTWAIT keeps the call non-blocking.
  do n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // "Would block" only means the queue is empty: an empty span with error 0.
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return {};
  }
  for (int i = 0; i < n; ++i) {
    out_[i].data = {buffers_.data() + i * kRecvBuffer, msgs[i].msg_len};
    // The kernel sets msg_namelen to the sender address's real size.
    out_[i].from = Address::of(reinterpret_cast<sockaddr*>(&addrs[i]), msgs[i].msg_hdr.msg_namelen);
  }
  return {out_.data(), static_cast<std::size_t>(n)};
}

Sender::Sender() : buffer_(kGsoBytes) {}

std::span<std::uint8_t> Sender::room() {
  // The buffer always keeps room for one more datagram (see commit).
  return {buffer_.data() + used_, std::min(kMaxDatagram, buffer_.size() - used_)};
}

void Sender::commit(std::size_t n, int fd, const Address& to) {
  if (n == 0) return;
  // GSO needs every segment except the last to be equal, so a longer datagram cannot join the run.
  if (count_ > 0 && n > segment_) {
    // Longer than the run's segments: the run goes first.
    std::vector<std::uint8_t> tail(buffer_.begin() + used_, buffer_.begin() + used_ + n);
    send(fd, to, used_, count_);
    std::memcpy(buffer_.data(), tail.data(), n);
    used_ = 0;
    count_ = 0;
  }
  // The first datagram of a run fixes the segment size.
  if (count_ == 0) segment_ = n;
  used_ += n;
  ++count_;
  // A shorter datagram ends a run; so does a full buffer.
  if (n < segment_ || buffer_.size() - used_ < kMaxDatagram || count_ == 64) flush(fd, to);
}

void Sender::flush(int fd, const Address& to) {
  if (count_ > 0) send(fd, to, used_, count_);
  used_ = 0;
  count_ = 0;
}

void Sender::send(int fd, const Address& to, std::size_t bytes, std::size_t count) {
  auto plain = [&](const std::uint8_t* data, std::size_t len) {
    ssize_t rv;
    do rv = sendto(fd, data, len, MSG_DONTWAIT, to.len ? to.get() : nullptr, to.len);
    while (rv < 0 && errno == EINTR);
  };
  // A single datagram, or GSO already switched off, goes through the plain path. A zero to.len
  // sends without an address.
  if (count > 1 && gso_) {
    iovec iov{buffer_.data(), bytes};
    msghdr msg{};
    msg.msg_name = to.len ? const_cast<sockaddr*>(to.get()) : nullptr;
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ssize_t rv;
    do rv = sendmsg(fd, &msg, MSG_DONTWAIT);
    while (rv < 0 && errno == EINTR);
    if (rv >= 0) return;
    // Lost (QUIC resends) or too large for the path (a probe that failed).
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE) return;
    // Any other error switches GSO off for this Sender for good, and the same bytes are resent one
    // by one below.
    gso_ = false;  // the kernel or device does not segment: send one by one
  }
  // Cuts the buffer back into segment_ pieces; bytes 3300 with segment 1200 gives 1200, 1200 and
  // 900.
  for (std::size_t off = 0; off < bytes; off += segment_)
    plain(buffer_.data() + off, std::min(segment_, bytes - off));
}

}  // namespace vusk::quib::detail
