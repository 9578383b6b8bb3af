// Deployment settings that the service and every client share. Each has a built-in
// default; an optional `service.toml` beside the executable overrides them, so a deployment
// can change a shared value without a new build. Private keys and certificates are never
// built in: their settings name files.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace larimo::platform {

struct Settings {
  // PBKDF2 salt of the feedback stream cipher: 16 ASCII characters, the same on every peer.
  std::string cipherSalt = "larimo.cfb.salt!";
  // AES-128 key (16 printable characters) and initial vector (16 bytes) of the disguised
  // STUN datagrams; both must match the service's STUN server.
  std::string stunKey = "larimo-stun-key1";
  std::string stunIV =
      std::string("\x4c\x61\x72\x69\x6d\x6f\x53\x74\x75\x6e\x49\x56\x30\x30\x30\x31", 16);
  // Host name the service's TLS endpoints present in their certificates.
  std::string tlsServerName = "larimo.cloud";
  // Files of the tunnel's client certificate, its PKCS#1 private key and the CA that
  // signs the service's certificates. Empty: mutual TLS is not configured.
  std::string clientCertFile;
  std::string clientKeyFile;
  std::string caCertFile;
  // Root bundle for the service's HTTP API; empty means the system's CA bundle.
  std::string apiRootBundle;
  // The user token (36 characters, UUID form) of the service's own pseudo-user, for whom
  // the service opens user sessions keyed by the server key.
  std::string pseudoUserToken = "6c61726d-6f00-4000-8000-7365727669ce";
  // Whether addresses that other devices name for this one to dial may be loopback
  // addresses: only where several devices share one machine (tests, the lab, make run).
  bool allowLoopbackPeers = false;
  // The two endpoints of the HTTP DNS service that resolves the service's host names: each
  // an IPv4 address with an optional port (80 when left out). None: names are resolved
  // through the hosts file and the system alone.
  std::vector<std::string> httpDnsEndpoints;
  // Scheme and host (with an optional port) of the update download location; the tray
  // program adds the path of the update files. Only https is used, except on loopback.
  std::string updateHost = "https://download.larimo.cloud";
};

// The process's settings: defaults, then `service.toml` beside the executable when present.
// Made once, on first use; tests may replace them with SetSettings before use.
const Settings& GetSettings();
void SetSettings(Settings s);

// Reads overrides from a TOML file into `s`. Unknown keys are ignored; a value of the wrong
// type, or a salt, key or IV of the wrong length, is an error naming the key.
Status LoadSettingsFile(const std::string& path, Settings* s);

}  // namespace larimo::platform
