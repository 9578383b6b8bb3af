// Sniffing one port between HTTP and the message protocol: the first seven bytes of a
// connection say whether it starts an HTTP request, a TLS handshake or something else. The
// connection handed back replays those bytes before the rest, so whoever serves it sees it
// from its first byte. The caller sets and clears the read deadline around the sniff.
#pragma once

#include <span>

#include "base/net/conn.h"

namespace larimo::conn {

using ConnIdentify = int;
inline constexpr ConnIdentify kConnHTTP = 1;
inline constexpr ConnIdentify kConnTLS = 2;
inline constexpr ConnIdentify kConnOther = 3;

inline constexpr size_t kSniffBytes = 7;

// The kind of a connection from its first seven bytes.
ConnIdentify SniffKind(std::span<const uint8_t, kSniffBytes> head);

// Reads seven bytes and tells the kind. On a read error the connection is left to the caller
// (ErrEOF when nothing came, ErrUnexpectedEOF within the seven bytes, ErrTimeout at the
// caller's deadline).
struct Identified {
  net::ConnPtr conn;  // replays the sniffed bytes
  ConnIdentify kind;
};
Result<Identified> IdentifyConn(net::ConnPtr conn);

}  // namespace larimo::conn
