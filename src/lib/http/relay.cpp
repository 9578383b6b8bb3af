#include "lib/http/relay.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"

namespace larimo::http {
namespace {

// The ring between the reading and the writing task, and the most one call moves: a
// write that took the whole ring would leave the reader no room until it returned. The
// ring is large so that the reader goes on draining its source while writes lag: a
// multiplexer stream left unread pauses the far writer, and resuming it costs a round
// trip each time.
constexpr size_t kRingBytes = 4 << 20;
constexpr size_t kMaxPieceBytes = 256 * 1024;

struct Ring {
  std::mutex mu;
  std::condition_variable room;  // the reader waits for room
  std::condition_variable data;  // the writer waits for bytes, or the end
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRingBytes);
  uint64_t head = 0;  // bytes written out, in total
  uint64_t tail = 0;  // bytes read in, in total
  bool ended = false;
  bool writerDone = false;
  Error writeErr;
};

// The writing task: sends what the reader published, in ring order, until the reader has
// ended and everything is out, or a write fails.
void WriteRing(Ring& ring, Writer& dst) {
  std::unique_lock<std::mutex> lock(ring.mu);
  for (;;) {
    ring.data.wait(lock, [&] { return ring.tail > ring.head || ring.ended; });
    if (ring.tail == ring.head) break;
    const size_t off = static_cast<size_t>(ring.head % kRingBytes);
    const size_t len = static_cast<size_t>(
        std::min<uint64_t>({ring.tail - ring.head, kRingBytes - off, kMaxPieceBytes}));
    lock.unlock();
    Status st = dst.Write(Bytes(ring.buf.data() + off, len));
    lock.lock();
    if (!st.ok()) {
      ring.writeErr = st.error();
      break;
    }
    ring.head += len;
    ring.room.notify_one();
  }
  ring.writerDone = true;
  ring.room.notify_one();
}

}  // namespace

bool IsHopByHop(std::string_view key) {
  static constexpr std::array<std::string_view, 10> kHop = {"Connection",
                                                            "Proxy-Connection",
                                                            "Keep-Alive",
                                                            "Proxy-Authenticate",
                                                            "Proxy-Authorization",
                                                            "Te",
                                                            "Trailer",
                                                            "Transfer-Encoding",
                                                            "Upgrade",
                                                            "Content-Length"};
  std::string canon = CanonicalHeaderKey(key);
  for (std::string_view h : kHop) {
    if (canon == h) return true;
  }
  return false;
}

void RelayHead(ResponseWriter& w, const Response& resp) {
  for (const auto& [key, values] : resp.header) {
    if (IsHopByHop(key)) continue;
    for (const auto& v : values) w.Headers().Add(key, v);
  }
  if (resp.contentLength > 0) {
    w.Headers().Set("Content-Length", std::to_string(resp.contentLength));
  } else {
    w.Headers().Set("Transfer-Encoding", "chunked");
  }
  w.WriteHeader(resp.status);
}

Status Relay(ResponseWriter& w, Response& resp) {
  RelayHead(w, resp);
  Status st = Ok();
  if (resp.contentLength >= kOverlapCopyMinBytes) {
    int64_t copied = 0;
    st = CopyOverlapped(w, *resp.body, &copied);
  } else if (auto copied = Copy(w, *resp.body); !copied.ok()) {
    st = copied.error();
  }
  (void)resp.body->Close();
  return st;
}

Status CopyOverlapped(Writer& dst, Reader& src, int64_t* copied) {
  *copied = 0;
  // Shared: the writing task still holds the lock for a moment after it said it is done.
  auto ring = std::make_shared<Ring>();
  Go("http.relayWrite", [ring, &dst] { WriteRing(*ring, dst); });
  Error readErr;
  std::unique_lock<std::mutex> lock(ring->mu);
  for (;;) {
    ring->room.wait(lock, [&] { return ring->tail - ring->head < kRingBytes || ring->writeErr; });
    if (ring->writeErr) break;
    const size_t off = static_cast<size_t>(ring->tail % kRingBytes);
    const size_t room = static_cast<size_t>(std::min<uint64_t>(
        {kRingBytes - (ring->tail - ring->head), kRingBytes - off, kMaxPieceBytes}));
    lock.unlock();
    auto n = src.Read(MutableBytes(ring->buf.data() + off, room));
    lock.lock();
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF)) readErr = n.error();
      break;
    }
    ring->tail += *n;
    ring->data.notify_one();
  }
  ring->ended = true;
  ring->data.notify_one();
  ring->room.wait(lock, [&] { return ring->writerDone; });
  *copied = static_cast<int64_t>(ring->head);
  if (ring->writeErr) return ring->writeErr;
  if (readErr) return readErr;
  return Ok();
}

}  // namespace larimo::http
