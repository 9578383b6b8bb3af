// Feeds arbitrary bytes to the multiplexer as a peer would send them. The first byte picks
// the target: even, the frame reader alone (every frame it yields must re-encode to exactly
// the bytes it consumed); odd, a whole server session over an in-memory pipe, with the
// streams the bytes open accepted and read, so SYN floods, data for unknown streams, FUL,
// EMP, NOP and ACK all reach the receive task.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/net/pipe.h"
#include "plexon/frame.h"
#include "plexon/session.h"
#include "plexon/stream.h"

namespace {

using namespace larimo;
using namespace larimo::plexon;

void FuzzReader(Bytes input) {
  BytesReader r(input);
  FrameReader fr(r);
  size_t consumed = 0;
  uint8_t out[kHeaderSize + kMaxPayload];
  for (;;) {
    auto f = fr.Next();
    if (!f.ok()) break;
    if (f->payload.size() != f->header.Length()) std::abort();
    const size_t n = EncodeFrame(f->header.Cmd(), f->header.StreamID(), f->payload, out);
    if (consumed + n > input.size() || std::memcmp(out, input.data() + consumed, n) != 0) {
      std::abort();
    }
    consumed += n;
  }
}

void FuzzSession(Bytes input) {
  auto [ours, theirs] = net::Pipe();
  Config c = DefaultConfig();
  c.MaxReceiveBuffer = 256 * 1024;
  c.MaxStreamBuffer = 64 * 1024;
  auto s = Server(ours, c);
  if (!s) std::abort();
  std::shared_ptr<Session> sess = *s;
  std::thread acceptor([sess] {
    uint8_t buf[4096];
    for (;;) {
      auto st = sess->AcceptStream();
      if (!st) return;
      (void)(*st)->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(1)));
      while ((*st)->Read(buf).ok()) {
      }
      (void)(*st)->Write(std::string_view("x"));
    }
  });
  std::thread writer([theirs = theirs, input] {
    (void)theirs->Write(input);
    (void)theirs->CloseWrite();
    uint8_t sink[4096];
    while (theirs->Read(sink).ok()) {
    }
  });
  (void)sess->GetDieCh().WaitFor(std::chrono::milliseconds(200));
  (void)sess->Close();
  acceptor.join();
  (void)theirs->Close();
  writer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzReader(input);
  } else {
    FuzzSession(input);
  }
  return 0;
}
