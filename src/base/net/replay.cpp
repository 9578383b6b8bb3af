/*
 * Serves the stored prefix before passing reads to the wrapped connection, and looks through a
 * stack of such wrappers for the TCP connection beneath.
 */
#include "base/net/replay.h"

#include <algorithm>
#include <cstring>

#include "base/net/tcp.h"

namespace larimo::net {

Result<size_t> ReplayConn::Read(MutableBytes buf) {
  if (off_ < prefix_.size()) {
    if (buf.empty()) return size_t{0};
    size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::memcpy(buf.data(), prefix_.data() + off_, n);
    off_ += n;
    // With the prefix used up, both fields are reset, so the next read goes to the inner
    // connection.
    if (off_ == prefix_.size()) {
      prefix_.clear();
      off_ = 0;
    }
    return n;
  }
  return inner_->Read(buf);
}

std::string ReplayConn::TakeUnread() {
  std::string rest = prefix_.substr(off_);
  prefix_.clear();
  off_ = 0;
  return rest;
}

TcpConn* PlainTcp(Conn* conn) {
  while (conn != nullptr) {
    if (auto* tcp = dynamic_cast<TcpConn*>(conn)) return tcp;
    auto* replay = dynamic_cast<ReplayConn*>(conn);
    if (replay == nullptr) return nullptr;
    conn = replay->inner().get();
  }
  return nullptr;
}

}  // namespace larimo::net
