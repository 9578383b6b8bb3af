// A connection that first hands out bytes already read from the one it wraps (a sniffed
// head, a parser's read-ahead), then reads on from it. Writes, deadlines and Close go to the
// wrapped connection unchanged. Like every Conn it is safe for one reader at a time; a read
// never joins replayed bytes and new ones.
#pragma once

#include <string>

#include "base/net/conn.h"

namespace larimo::net {

class TcpConn;

class ReplayConn final : public WrappedConn {
 public:
  ReplayConn(ConnPtr inner, std::string prefix)
      : WrappedConn(std::move(inner)), prefix_(std::move(prefix)) {}

  Result<size_t> Read(MutableBytes buf) override;

  // Moves the bytes not replayed yet out of this connection; reads go straight to the
  // wrapped one afterwards. Call it only while no Read runs.
  std::string TakeUnread();

 private:
  std::string prefix_;
  size_t off_ = 0;
};

// The TCP connection that `conn`'s bytes go to unchanged (through ReplayConns), or nullptr
// when something between transforms them (TLS, a cipher, a multiplexer stream).
TcpConn* PlainTcp(Conn* conn);

}  // namespace larimo::net
