// Moving live relayed streams onto a direct path without losing a byte.
//
// A SwapListener wraps a relay multiplexer session; each of its streams is a SwapConn kept
// by stream id (the same id on both ends). When a direct path comes up, the requesting
// device (the one that opened the relay session's streams) gives every SwapConn a
// replacement connection and tells the accepting device which id it replaces; the accepting
// device hands the replacement to its SwapConn of that id. Both ends then switch in order:
// each reads everything the far end sent on the relayed stream before the replacement's
// first byte, because each ends its relayed data before writing on the replacement:
//   - the accepting side at its first write after the swap (a half-close, then the write);
//   - the requesting side once the accepting side's end has been read here, or after
//     kRelayedEndWait, whichever comes first (a nearer write deadline fails the write with
//     "i/o timeout", nothing written).
//
// The relay session itself comes through MuxSession, so this module needs no multiplexer.
//
// Locks: a SwapConn's `mu` and a SwapListener's `mu` are leaf locks; neither is held
// across input or output, a wait, or a call into the processor. Everything here is safe
// from any task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/conn.h"
#include "base/signal.h"

namespace larimo::swapplexon {

extern const Error& ErrAlreadySwapped;     // "already swapped"
extern const Error& ErrConnAlreadyClosed;  // "connection already closed"
extern const Error& ErrNotFindConn;        // "not find conn"

// How long a requesting side's write waits for the accepting side's relayed end.
inline constexpr Duration kRelayedEndWait = std::chrono::seconds(3);

// One stream of the relay session, as swapping needs it. The signals belong to `conn`.
struct RelayedStream {
  net::ConnPtr conn;
  uint32_t id = 0;
  // Set when the stream is closed: locally, or by itself once the far end's end of data
  // has been read.
  const Signal* die = nullptr;
  // Set when this end has sent its end of data.
  const Signal* writeDie = nullptr;
};

// The relay multiplexer session.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual Result<RelayedStream> OpenStream() = 0;
  virtual Result<RelayedStream> AcceptStream() = 0;
  virtual Status Close() = 0;
  virtual bool IsClosed() = 0;
  virtual const Signal& GetDieCh() = 0;
};

class SwapConnListener {
 public:
  virtual ~SwapConnListener() = default;
  virtual void CloseSwapConn(uint32_t id) = 0;
  virtual std::string Name() = 0;
};

// What a listener asks of the transport. Names are "userToken:deviceId".
class SwapConnProcessor {
 public:
  virtual ~SwapConnProcessor() = default;
  virtual Status OnClientConnected(std::string_view key) = 0;
  // A new direct stream that already carries the swap request's first message.
  virtual Result<net::ConnPtr> OpenClientSwapConn(std::string_view name) = 0;
  // A new direct stream.
  virtual Result<net::ConnPtr> OpenDirectSwapConn(std::string_view name) = 0;
};

class SwapConn final : public net::Conn {
 public:
  using Writer::Write;
  SwapConn(RelayedStream orig, bool isClient, std::weak_ptr<SwapConnListener> listener);

  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override;
  // Closes the relayed stream and then the replacement; a second Close does nothing.
  Status Close() override;
  // Ends this side's data on whichever connection currently carries it.
  Status CloseWrite() override;
  Status SetDeadline(MonoTime t) override;
  Status SetReadDeadline(MonoTime t) override;
  Status SetWriteDeadline(MonoTime t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  uint32_t ID() const { return orig_.id; }
  bool IsClosed();
  bool IsSwapped();

  // The requesting side's swap: stores `replacement`, then `announce` (id, replacement)
  // tells the far side; a failed announcement takes the replacement back.
  Status doClientSwap(net::ConnPtr replacement,
                      const std::function<Status(uint32_t, const net::ConnPtr&)>& announce);
  // The accepting side's swap.
  Status doServerSwap(net::ConnPtr replacement);

 private:
  net::ConnPtr replacement();
  bool writeEnded() const { return orig_.writeDie->IsSet() || orig_.die->IsSet(); }

  const RelayedStream orig_;
  const bool isClient_;
  const std::weak_ptr<SwapConnListener> listener_;
  mutable std::mutex mu_;  // guards swap_ and closed_
  net::ConnPtr swap_;      // set at most once
  bool closed_ = false;
  std::atomic<int64_t> readDeadline_{0};  // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> writeDeadline_{0};
};
using SwapConnPtr = std::shared_ptr<SwapConn>;

class SwapListener final : public SwapConnListener,
                           public std::enable_shared_from_this<SwapListener> {
 public:
  SwapListener(std::string name, std::shared_ptr<MuxSession> sess,
               std::weak_ptr<SwapConnProcessor> processor)
      : name_(std::move(name)), sess_(std::move(sess)), processor_(std::move(processor)) {}

  // A new stream: after a swap a direct stream (unwrapped), else a SwapConn of the relay.
  Result<net::ConnPtr> OpenStream();
  // The next stream the far end opened, as a SwapConn.
  Result<SwapConnPtr> AcceptStream();
  // Moves every relayed stream: each gets a replacement from the processor and is
  // announced with `announce`. On a failure the rest stay relayed and the error returns.
  Status SwapClientConns(const std::function<Status(uint32_t, const net::ConnPtr&)>& announce);
  // The accepting side: `replacement` takes over the stream `id`.
  Status SwapServerConn(std::string_view name, uint32_t id, net::ConnPtr replacement);
  void CloseSwapConn(uint32_t id) override;
  std::string Name() override { return name_; }
  const Signal& GetDieCh() { return sess_->GetDieCh(); }
  // True once closed; a listener whose session ended closes itself here.
  bool IsClosed();
  // Closes every stream and then the session; a second Close does nothing.
  Status Close();

 private:
  Result<SwapConnPtr> keep(RelayedStream s, bool isClient);

  const std::string name_;
  const std::shared_ptr<MuxSession> sess_;
  const std::weak_ptr<SwapConnProcessor> processor_;
  std::mutex mu_;  // guards conns_, swapped_ and closed_
  std::map<uint32_t, SwapConnPtr> conns_;
  bool swapped_ = false;
  bool closed_ = false;
};
using SwapListenerPtr = std::shared_ptr<SwapListener>;

}  // namespace larimo::swapplexon
