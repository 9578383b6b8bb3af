// TCP Conn throughput over loopback against a plain blocking-socket loop doing the same
// thing (64 KiB writes, 64 KiB reads, one reader thread), interleaved run by run. Ours should
// keep at least 90% of the plain loop's throughput.
//
//   tcp_bench [--size-mib N] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "bench/bench_util.h"

namespace {

using namespace larimo;

// Measures how fast one TCP connection moves data through the program's own Conn and through raw
// sockets, and turns the comparison into an exit code. OursRun and PlainRun each open a fresh
// connection to themselves, push the same total from the calling thread and count the bytes on a
// reader thread. Both return MiB/s, which main hands to bench::Interleave as two closures.
// Connection setup stays outside the timed part, while the wait for the reader to drain is inside
// it.
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tcp_bench: %s\n", what.c_str());
  std::exit(1);
}

// 1073741824 bytes in 0.5 s give 2048.
double MiBPerSecond(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Our Conn: writer on this thread, reader on another, timed from the first write to the
// reader's EOF.
double OursRun(size_t total) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) Die(ln.error().message());
  net::ConnPtr server;
  std::thread accept([&] {
    auto c = (*ln)->Accept();
    if (!c) Die(c.error().message());
    server = *c;
  });
  auto client = net::DialTCP((*ln)->Addr(), 5s);
  // The join comes before any use of server, which the accept thread fills in; the reader below
  // then sees the finished assignment.
  accept.join();
  if (!client) Die(client.error().message());
  size_t received = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      auto n = server->Read(buf);
      if (!n) {
        if (!Is(n.error(), ErrEOF)) Die(n.error().message());
        return;
      }
      received += *n;
    }
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  double secs = bench::Seconds([&] {
    for (size_t off = 0; off < total; off += kChunk) {
      if (auto st = (*client)->Write(chunk); !st) Die(st.error().message());
    }
    // The reader leaves its loop only at EOF, so the write side must be shut before the join or
    // the join would wait forever.
    if (auto st = (*client)->CloseWrite(); !st) Die(st.error().message());
    reader.join();
  });
  // Reading received without a lock is sound here because the reader has been joined.
  if (received != total) Die("ours: short transfer");
  return MiBPerSecond(total, secs);
}

int PlainSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as ours does
  return fd;
}

// The reference: blocking sockets, write()/read() loops.
double PlainRun(size_t total) {
  int lfd = PlainSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one at bind; getsockname writes it back
  // into addr, which the connect below uses.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  int cfd = PlainSocket();
  // One thread can connect and then accept: the kernel completes the handshake into the listen
  // backlog before accept is called.
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int sfd = ::accept(lfd, nullptr, nullptr);
  if (sfd < 0) Die("accept");
  int one = 1;
  ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::close(lfd);
  size_t received = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      ssize_t n = ::read(sfd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die(std::string("read: ") + std::strerror(errno));
      if (n == 0) return;
      received += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  double secs = bench::Seconds([&] {
    for (size_t off = 0; off < total; off += kChunk) {
      // send may take only part of a chunk, so done moves on by what was taken and the rest is
      // sent again from there.
      for (size_t done = 0; done < kChunk;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the process without a message.
        ssize_t n = ::send(cfd, chunk.data() + done, kChunk - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die(std::string("send: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
      }
    }
    ::shutdown(cfd, SHUT_WR);
    reader.join();
  });
  ::close(cfd);
  ::close(sfd);
  if (received != total) Die("plain: short transfer");
  return MiBPerSecond(total, secs);
}

}  // namespace

int main(int argc, char** argv) {
  size_t size_mib = 1024;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib") {
      size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      Die("unknown flag " + flag);
    }
  }
  // The total must be whole chunks, since the writers send only whole ones and the runs compare
  // the exact count. The warm-up's eighth keeps this: even 1 MiB gives 131072 bytes, two chunks.
  const size_t total = size_mib * 1024 * 1024 / kChunk * kChunk;
  (void)OursRun(total / 8);  // warm up both paths once
  (void)PlainRun(total / 8);
  auto c = bench::Interleave(
      runs, [&] { return OursRun(total); }, [&] { return PlainRun(total); });
  c.Print("tcp loopback throughput, " + std::to_string(size_mib) + " MiB per run in 64 KiB writes",
          "MiB/s", "TcpConn", "plain-socket", 0.90);
  // Exit code 2 means the goal was missed, apart from the 1 that Die uses for a failed run.
  return c.Passes(0.90) ? 0 : 2;
}
