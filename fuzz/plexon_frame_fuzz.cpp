// Feeds arbitrary bytes to the multiplexer as a peer would send them. The first byte picks
// the target: even, the frame reader alone (every frame it yields must re-encode to exactly
// the bytes it consumed); odd, a whole server session, driven by hand in memory: its tasks
// do not run, every frame goes through the receive task's handling, and after each frame
// the driver does what the other tasks would (accept, read and answer streams, take the
// keep-alive's answer, write queued frames). SYN floods, data for unknown streams, FUL,
// EMP, NOP and ACK all reach the session, with no thread and no real-time wait per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "plexon/frame.h"
#include "plexon/session.h"
#include "plexon/stream.h"

namespace larimo::plexon {
namespace {

// The session's connection: takes every write, and has nothing to read (the driver feeds
// the frames).
class SinkConn final : public net::Conn {
 public:
  Result<size_t> Read(MutableBytes) override { return ErrEOF; }
  Status Write(Bytes) override { return Ok(); }
  Status Close() override { return Ok(); }
  Status CloseWrite() override { return Ok(); }
  Status SetReadDeadline(MonoTime) override { return Ok(); }
  Status SetWriteDeadline(MonoTime) override { return Ok(); }
  std::string LocalAddr() const override { return "sink"; }
  std::string RemoteAddr() const override { return "peer"; }
};

}  // namespace

class SessionFuzzDriver {
 public:
  static void Run(Bytes input) {
    static FakeClock clock;
    Config c = DefaultConfig();
    c.MaxReceiveBuffer = 16 * 1024;
    c.MaxStreamBuffer = 4 * 1024;
    std::shared_ptr<Session> s(
        new Session(std::make_shared<SinkConn>(), c, /*client=*/false, &clock));
    s->SendProbe();  // so that an ACK of the peer can match
    std::vector<StreamPtr> streams;
    const MonoTime past = std::chrono::steady_clock::now();

    BytesReader r(input);
    FrameReader fr(r);
    for (;;) {
      // The receive task reads nothing while the budget is used up: the readers free it.
      if (s->bucket_.load() <= 0) ReadAll(streams);
      if (s->bucket_.load() <= 0) break;
      auto f = fr.Next();
      if (!f.ok()) break;
      s->HandleFrame(*f);

      std::optional<StreamPtr> st;
      while (s->accepts_.TryRecv(&st) == ChanStatus::kOk) {
        (void)(*st)->SetReadDeadline(past);  // reads never wait
        streams.push_back(std::move(*st));
      }
      std::optional<bool> ack;
      (void)s->got_ack_.TryRecv(&ack);
      ReadAll(streams);
      (void)s->FlushPending();
    }
    for (auto& st : streams) (void)st->Close();
    (void)s->Close();
  }

 private:
  // One read of every stream, and an answer from streams that are not paused.
  static void ReadAll(std::vector<StreamPtr>& streams) {
    uint8_t buf[1024];
    for (auto it = streams.begin(); it != streams.end();) {
      Stream& st = **it;
      auto n = st.Read(buf);
      if (!n.ok() && !Is(n.error(), ErrTimeout)) {
        it = streams.erase(it);  // ended by the peer's FIN or closed
        continue;
      }
      if (n.ok() && st.fulflag_.load() == 0) (void)st.Write(Bytes(buf, 1));
      ++it;
    }
  }
};

}  // namespace larimo::plexon

namespace {

using namespace larimo;
using namespace larimo::plexon;

void FuzzReader(Bytes input) {
  BytesReader r(input);
  FrameReader fr(r);
  size_t consumed = 0;
  static uint8_t out[kHeaderSize + kMaxPayload];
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzReader(input);
  } else {
    SessionFuzzDriver::Run(input);
  }
  return 0;
}
