// The FUSE request loop: 128 KiB READs answered through the loop and its
// handlers over a SEQPACKET pair (as the kernel sends them), against the
// same replies written by a bare responder on the same kind of pair. The
// ratio is what decoding, dispatch and the model call cost per read.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>


#include "fake_tree.hpp"
#include "vusk/fuse/session.hpp"
#include "vusk/fuse/wire.hpp"

namespace {

using namespace vusk::fuse;

constexpr std::uint32_t kPiece = 128 * 1024;
constexpr std::uint64_t kFileSize = 32 * kPiece;

std::string read_request(std::uint64_t unique, std::uint64_t nodeid, std::uint64_t offset) {
  abi::InHeader h{};
  h.len = sizeof h + sizeof(abi::ReadIn);
  h.opcode = static_cast<std::uint32_t>(abi::Opcode::Read);
  h.unique = unique;
  h.nodeid = nodeid;
  abi::ReadIn in{};
  in.offset = offset;
  in.size = kPiece;
  return std::string(record_bytes(h)) + std::string(record_bytes(in));
}

void set_buffers(int fd) {
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Sends reads one at a time and takes each reply; the caller's responder
// runs on the other end.
void drive_reads(benchmark::State& state, int fd, std::uint64_t nodeid) {
  std::string reply(kPiece + 64, '\0');
  std::uint64_t unique = 0;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    const std::string req = read_request(++unique, nodeid, offset);
    if (::send(fd, req.data(), req.size(), 0) < 0) state.SkipWithError("send failed");
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n != static_cast<ssize_t>(16 + kPiece)) state.SkipWithError("short reply");
    offset = (offset + kPiece) % kFileSize;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPiece);
}

void BM_FuseLoopRead128K(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  set_buffers(sv[0]);
  set_buffers(sv[1]);
  testing::FakeTree tree(false);
  tree.files["//g/a/big"].data.assign(kFileSize, 'x');
  const std::uint64_t ino = tree.inodes().insert("//g/a/big", false, true, false);
  std::thread server([&] {
    (void)run_session_loop(vusk::UniqueFd(sv[1]), tree, std::make_shared<StopFlag>());
  });
  drive_reads(state, sv[0], ino);
  ::shutdown(sv[0], SHUT_WR);
  server.join();
  ::close(sv[0]);
}
BENCHMARK(BM_FuseLoopRead128K)->UseRealTime();

// Reference: the same requests and replies, answered from memory with one
// gather write and nothing else.
void BM_SeqpacketEcho128K(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  set_buffers(sv[0]);
  set_buffers(sv[1]);
  const std::string file(kFileSize, 'x');
  std::thread server([&] {
    std::string buf(abi::kReceiveBufferSize, '\0');
    for (;;) {
      const ssize_t n = ::read(sv[1], buf.data(), buf.size());
      if (n <= 0) break;
      abi::InHeader h;
      abi::ReadIn in;
      std::memcpy(&h, buf.data(), sizeof h);
      std::memcpy(&in, buf.data() + sizeof h, sizeof in);
      const abi::OutHeader out = out_header(h.unique, 0, in.size);
      iovec parts[2] = {{const_cast<abi::OutHeader*>(&out), sizeof out},
                        {const_cast<char*>(file.data() + in.offset), in.size}};
      if (::writev(sv[1], parts, 2) < 0) break;
    }
    ::close(sv[1]);
  });
  drive_reads(state, sv[0], 2);
  ::shutdown(sv[0], SHUT_WR);
  server.join();
  ::close(sv[0]);
}
BENCHMARK(BM_SeqpacketEcho128K)->UseRealTime();

}  // namespace
