/*
 * Builds the client's TLS context from the settings, dials TCP and runs the handshake on that
 * connection. The assets are read and the context is made before the dial, so a bad certificate or
 * key costs no connection.
 */
#include "conn/tls_dial.h"

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "conn/assets.h"

namespace larimo::conn {

Result<net::ConnPtr> DialServiceTLS(const platform::Settings& s, std::string_view addr,
                                    Duration timeout) {
  // Read through the asset table so that its errors name the missing asset.
  LARIMO_ASSIGN_OR_RETURN(std::string ca, Asset(s, kAssetCA));
  // Only the errors matter here: the context below loads both files again by their paths.
  for (std::string_view name : {kAssetClientCert, kAssetClientKey}) {
    if (auto a = Asset(s, name); !a) return a.error();
  }
  net::TlsConfig cfg;
  cfg.ca_pem = std::move(ca);
  cfg.cert_file = s.clientCertFile;
  cfg.key_file = s.clientKeyFile;
  cfg.server_name = s.tlsServerName;
  LARIMO_ASSIGN_OR_RETURN(net::TlsContextPtr ctx, net::NewTlsContext(cfg, net::TlsRole::kClient));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr raw, net::DialTCP(addr, timeout));
  // The handshake gets a fresh `timeout` after the TCP dial had its own, so the whole call can
  // take nearly twice that, about 20 s with the default.
  raw->SetDeadline(net::DeadlineIn(timeout)).IgnoreError();
  auto tls = net::TlsClient(raw, ctx, s.tlsServerName);
  if (!tls) return tls.error();
  (*tls)->SetDeadline(MonoTime{}).IgnoreError();
  return tls;
}

}  // namespace larimo::conn
