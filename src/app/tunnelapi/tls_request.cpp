/*
 * Carries out one exchange of framed messages over a TLS connection made for that exchange.
 * TlsRequest loads the CA and the client certificate, dials, packs header and body into one pooled
 * buffer, writes it and unpacks the answer into the caller's record. The calls for forwarders and
 * SMS codes build the header and body for it, and turn an answer status other than "OK" into an
 * error with that status as its text. Two small guards give back the buffer and close the
 * connection on each return path once they are set up.
 */
#include "app/tunnelapi/tls_request.h"

#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "conn/assets.h"
#include "message/framing.h"
#include "message/pool.h"
#include "message/session.h"
#include "platform/settings/settings.h"

namespace larimo::app {

// Allocated once and not freed, so the reference stays valid for code that still runs while static
// objects are destroyed.
const Error& ErrNetworkNotReady = *new Error(NewError("network not ready"));

namespace {

struct PooledBuffer {
  std::vector<uint8_t> buf;
  ~PooledBuffer() { message::Put(std::move(buf)); }
};

struct ConnCloser {
  net::ConnPtr c;
  ~ConnCloser() {
    if (c) (void)c->Close();
  }
};

// Splits at the last colon, so the suffix keeps the colon and the port. An IPv6 answer gets
// brackets to keep its colons apart from the port's: "api.test:443" resolved to "::1" gives
// "[::1]:443".
std::string Resolve(const TlsEndpoint& ep) {
  if (!ep.resolve) return ep.peerAddr;
  auto colon = ep.peerAddr.rfind(':');
  if (colon == std::string::npos) return ep.peerAddr;
  std::string host = ep.peerAddr.substr(0, colon);
  std::string ip = ep.resolve(host);
  if (ip.empty()) return ep.peerAddr;
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ep.peerAddr.substr(colon);
}

message::Message Header(std::string_view path, std::string_view fromUser) {
  message::Message h;
  h.Version = std::string(kClientVersion);
  h.RequestId = message::ProcessRequestId();
  h.Path = std::string(path);
  h.Action = "POST";
  h.FromUser = std::string(fromUser);
  return h;
}

}  // namespace

Status TlsRequest(const TlsEndpoint& ep, const message::Message& header,
                  const message::MessageBody& request, message::MessageBody* response) {
  const platform::Settings& s = platform::GetSettings();
  // Reading the assets first reports a missing or unreadable file by its asset name.
  if (auto a = conn::Asset(s, conn::kAssetClientCert); !a) return a.error();
  if (auto a = conn::Asset(s, conn::kAssetClientKey); !a) return a.error();
  auto ca = conn::Asset(s, conn::kAssetCA);
  if (!ca) return ca.error();
  net::TlsConfig cfg;
  cfg.ca_pem = *ca;
  cfg.cert_file = s.clientCertFile;
  cfg.key_file = s.clientKeyFile;
  cfg.server_name = s.tlsServerName;
  auto ctx = net::NewTlsContext(cfg, net::TlsRole::kClient);
  if (!ctx) return ctx.error();

  // Checked after the certificates, so when both are wrong the asset's error is the one returned.
  if (ep.peerAddr.empty()) return ErrNetworkNotReady;
  auto tcp = net::DialTCP(Resolve(ep), ep.dialTimeout);
  if (!tcp) return tcp.error();
  // The handshake runs with the first write, under the write deadline.
  auto tls = net::TlsClient(*tcp, *ctx, cfg.server_name);
  if (!tls) return tls.error();
  ConnCloser closer{*tls};
  net::Conn& c = **tls;

  // Each frame adds 4 bytes to its payload, so the two need 8 more: sizes 30 and 12 make 50.
  const size_t total = header.Size() + request.Size() + 8;
  PooledBuffer pooled{message::Get(total)};
  MutableBytes buf(pooled.buf.data(), total);
  auto n1 = message::PackMessage(buf, header);
  if (!n1) return n1.error();
  auto n2 = message::PackMessage(buf.subspan(*n1), request);
  if (!n2) return n2.error();

  if (auto st = c.SetWriteDeadline(net::DeadlineIn(ep.writeTimeout)); !st) return st;
  if (auto st = c.Write(Bytes(pooled.buf.data(), *n1 + *n2)); !st) return st;
  if (auto st = c.SetReadDeadline(net::DeadlineIn(ep.readTimeout)); !st) return st;
  // The request is packed and sent by now, so `response` may be the same record as `request`, as
  // SendSMSCode passes it.
  return message::UnpackConnMessage(c, *response);
}

Result<message::FetchForwarderResponse> FetchForwarders(
    const TlsEndpoint& ep, std::string_view userToken,
    const message::FetchForwarderRequest& request) {
  message::FetchForwarderResponse answer;
  if (auto st = TlsRequest(ep, Header("/transport/fetchForwarders", userToken), request, &answer);
      !st) {
    return st.error();
  }
  // The comparison is case-sensitive: a status of "ok" is returned as an error.
  if (answer.Status != "OK") return NewError(answer.Status);
  return answer;
}

Result<std::string> SendSMSCode(const TlsEndpoint& ep, std::string_view action,
                                std::string_view refCode) {
  message::SendSmsCode sms;
  sms.Action = std::string(action);
  sms.RefCode = std::string(refCode);
  // The answer merges into the record as sent, so a reference code the answer leaves out
  // comes back as it went.
  if (auto st = TlsRequest(ep, Header("/device/sendSMSCode", ""), sms, &sms); !st) {
    return st.error();
  }
  if (sms.Status != "OK") return NewError(sms.Status);
  return sms.RefCode;
}

}  // namespace larimo::app
