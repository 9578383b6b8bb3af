/*
 * Classifies a connection by its first seven bytes and hands it back wrapped, so that those bytes
 * are read again first.
 */
#include "conn/identify.h"

#include <string_view>

#include "base/net/replay.h"

namespace larimo::conn {

ConnIdentify SniffKind(std::span<const uint8_t, kSniffBytes> head) {
  std::string_view s(reinterpret_cast<const char*>(head.data()), head.size());
  static constexpr std::string_view kMethods[] = {
      "GET ", "PUT ", "POST ", "HEAD ", "TRACE ", "PATCH ", "DELETE ", "CONNECT", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (s.substr(0, m.size()) == m) return kConnHTTP;
  }
  // Either a two-byte record length with its top bit set followed by message type 1 (the
  // SSLv2-style hello, as in 80 2e 01), or handshake record type 22 with major version at most 3.
  if (((head[0] & 0x80) != 0 && head[2] == 1) || (head[0] == 22 && head[1] <= 3)) {
    return kConnTLS;
  }
  return kConnOther;
}

Result<Identified> IdentifyConn(net::ConnPtr conn) {
  uint8_t head[kSniffBytes];
  if (auto st = ReadFull(*conn, head); !st) return st.error();
  ConnIdentify kind = SniffKind(head);
  std::string prefix(reinterpret_cast<const char*>(head), kSniffBytes);
  return Identified{std::make_shared<net::ReplayConn>(std::move(conn), std::move(prefix)), kind};
}

}  // namespace larimo::conn
