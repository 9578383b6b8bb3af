// Connections. Everything that carries bytes between two ends (TCP, TLS, multiplexer
// streams, KCP sessions, cipher wrappers, in-memory pipes) is a Conn, so every protocol
// runs on any of them.
//
// Contract for implementations:
// - Read returns at least one byte, or ErrEOF at a clean end, or an error.
// - Write writes all bytes or returns an error; the bytes of one call are never
//   interleaved with another call's.
// - Safe for one reader and one writer at a time, and for Close from any thread; Close
//   wakes blocked calls, which then fail with ErrClosed.
// - Deadlines are absolute steady-clock times; a zero time (MonoTime{}) clears them. A
//   deadline set while a call is blocked applies to that call. A passed deadline fails
//   calls with ErrTimeout ("i/o timeout").
// - Close and the deadline setters fail only on a connection closed already, whose next
//   call fails anyway; a caller that is letting the connection go drops their errors
//   (IgnoreError).
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "base/time.h"

namespace larimo::net {

class Conn : public Reader, public Writer {
 public:
  using Writer::Write;
  ~Conn() override = default;

  Result<size_t> Read(MutableBytes buf) override = 0;
  Status Write(Bytes data) override = 0;
  // Closes both directions; a second Close answers ErrClosed.
  virtual Status Close() = 0;
  // Ends the sending direction (the peer reads EOF); reading goes on.
  virtual Status CloseWrite() = 0;

  virtual Status SetDeadline(MonoTime t) {
    if (auto st = SetReadDeadline(t); !st) return st;
    return SetWriteDeadline(t);
  }
  virtual Status SetReadDeadline(MonoTime t) = 0;
  virtual Status SetWriteDeadline(MonoTime t) = 0;

  // "ip:port" (IPv6 as "[ip]:port"); implementations that have no address say so.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// A connection that passes everything to the one it wraps; wrappers override what they
// change (usually Read and Write).
class WrappedConn : public Conn {
 public:
  using Writer::Write;
  explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(MutableBytes buf) override { return inner_->Read(buf); }
  Status Write(Bytes data) override { return inner_->Write(data); }
  Status Close() override { return inner_->Close(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  Status SetDeadline(MonoTime t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(MonoTime t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  const ConnPtr& inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

// A deadline `d` from now on the real clock.
inline MonoTime DeadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrClosed after Close.
  virtual Result<ConnPtr> Accept() = 0;
  // Wakes a blocked Accept. Fails only when closed already.
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace larimo::net
