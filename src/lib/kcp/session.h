// KCP sessions over a PacketConn. A Session is a Conn carried by one Control; a client
// session comes from Dial, server sessions from a Listener, which makes one for each new far
// address whose first datagram holds valid segments. Datagrams go out as the bare segments
// (no block encryption, no forward error correction).
//
// Tasks: one reader task per dialled session or listener ("kcp-read"), and one update task
// for every session of the process ("kcp-update"), which flushes each session on a timer
// heap and ends when no session is left.
//
// Neither Dial nor Listen takes the PacketConn over: its owner closes it after the
// sessions. A session's Close stops its reader (through a read deadline on the PacketConn).
// Dropping a Session without Close is allowed and releases everything it holds.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/net/conn.h"
#include "base/net/packet_conn.h"
#include "lib/kcp/control.h"

namespace larimo::kcp {

struct Config {
  Settings kcp;
  // Writes wait for the next timed flush instead of flushing at once (fewer, fuller
  // datagrams).
  bool writeDelay = false;
  // Acknowledge a datagram's pushes at once instead of at the next timed flush.
  bool ackNoDelay = false;
};

extern const Error& ErrDeadLink;  // "kcp: dead link"

// Safe for one reader and one writer at a time and for Close from any thread. Write blocks
// while twice the send window is queued and not acknowledged. CloseWrite is not supported
// (the protocol has no half close).
class Session final : public net::Conn {
 public:
  using Writer::Write;
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetReadDeadline(MonoTime t) override;
  Status SetWriteDeadline(MonoTime t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  uint32_t conv() const;
  const net::UdpAddr& remote() const { return remote_; }

  // Internal: use Dial or a Listener.
  struct Private;
  Session(const Private&, net::PacketConnPtr pc, net::UdpAddr remote, uint32_t conv,
          const Config& cfg);

 private:
  friend class Updater;
  friend class SessionListener;
  friend Result<std::shared_ptr<Session>> Dial(net::PacketConnPtr, net::UdpAddr, const Config&);

  // Handles one datagram from the far address.
  void Input(Bytes datagram);
  // Timed flush; the time of the next one, or nullopt once closed.
  std::optional<MonoTime> Tick();
  void SendPending(std::vector<std::vector<uint8_t>>& out);
  void Shut(const Error& why);

  const net::PacketConnPtr pc_;
  const net::UdpAddr remote_;
  const Config cfg_;
  std::function<void()> on_close_;  // set before the session is shared; run once by Close

  // Leaf lock: never held across a socket call.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Control ctl_;
  std::vector<std::vector<uint8_t>> pending_;  // datagrams made under mu_, sent after it
  Error closed_;                               // why the session ended; empty while open
  MonoTime read_deadline_{}, write_deadline_{};
};

// Opens a client session to `remote` on `pc` with a random conversation id.
Result<std::shared_ptr<Session>> Dial(net::PacketConnPtr pc, net::UdpAddr remote,
                                      const Config& cfg);

// Accepts sessions on a PacketConn. Accepted sessions stop receiving once the listener is
// closed, so close it after them.
class SessionListener final : public net::Listener {
 public:
  ~SessionListener() override;
  Result<net::ConnPtr> Accept() override;
  // The same as Accept, typed.
  Result<std::shared_ptr<Session>> AcceptSession();
  // Sets a deadline for Accept; zero clears it.
  void SetAcceptDeadline(MonoTime t);
  Status Close() override;
  std::string Addr() const override;

  struct State;
  explicit SessionListener(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// At most this many sessions wait for Accept; datagrams of further new addresses are dropped.
inline constexpr size_t kAcceptBacklog = 128;

// Listens on `pc`; every session gets `cfg`.
Result<std::shared_ptr<SessionListener>> Listen(net::PacketConnPtr pc, const Config& cfg);

}  // namespace larimo::kcp
