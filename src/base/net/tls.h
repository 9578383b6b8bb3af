// TLS over any Conn (TCP, multiplexer streams, pipes), with OpenSSL on memory BIOs.
//
// Trust is only what the config names: the CA given is the sole root (the system store is
// never consulted), and a client always checks the server's name. Renegotiation is off;
// TLS 1.2 is the lowest version spoken.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/net/conn.h"

namespace larimo::net {

struct TlsConfig {
  // The trusted CA certificates, as a PEM file or as PEM text (either, not both). A client
  // verifies the server against them; a server that requires client certificates verifies
  // those against them.
  std::string ca_file;
  std::string ca_pem;
  // This end's certificate chain and private key (PEM files; the key as PKCS#8 or PKCS#1).
  // Required on a server; on a client, sent when the server asks.
  std::string cert_file;
  std::string key_file;
  // Client: the name (or IP address) the server's certificate must carry, also sent as SNI.
  // When empty, the host of the connection's RemoteAddr is used.
  std::string server_name;
  // Server: refuse clients without a certificate signed by the CA.
  bool require_client_cert = false;
};

// Loaded certificates and keys, reusable for any number of connections. Immutable and safe
// to share across threads.
class TlsContext;
using TlsContextPtr = std::shared_ptr<const TlsContext>;

enum class TlsRole { kClient, kServer };
Result<TlsContextPtr> NewTlsContext(const TlsConfig& cfg, TlsRole role);

// Runs the handshake over `conn` under the deadline already set on it, and returns the
// secured connection (which owns `conn`). On failure `conn` is closed. The returned Conn is
// safe for one reader and one writer at once: socket reads run outside the lock that
// guards the TLS state. Close sends close_notify within kTlsCloseNotifyTimeout, unless a
// Write is in flight, in which case it just breaks the connection.
Result<ConnPtr> TlsClient(ConnPtr conn, const TlsConfig& cfg);
Result<ConnPtr> TlsClient(ConnPtr conn, const TlsContextPtr& ctx, std::string_view server_name);
Result<ConnPtr> TlsServer(ConnPtr conn, const TlsConfig& cfg);
Result<ConnPtr> TlsServer(ConnPtr conn, const TlsContextPtr& ctx);

inline constexpr Duration kTlsCloseNotifyTimeout = 5s;

}  // namespace larimo::net
