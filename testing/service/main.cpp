// larimo-service: the stand-in service as its own program, for `make run` and
// multi-process tests. Prints the API's base URL and the TLS endpoint's address, then
// serves until SIGINT or SIGTERM.
//
//   larimo-service (-cert F -key F -ca F | -certs NAME) -accounts F [-listen host:port]
//                  [-tls host:port] [-http] [-host name] [-client-settings FILE]
//                  [-stun ip:port]...
//
// -stun starts the STUN server on that address (given twice: on two addresses).
//
// It also answers HTTP DNS questions ("GET /d?dn=<name>") on its own port (-dns host:port)
// for the name "larimo.test" and the names given by -dns-name NAME=ANSWER.
//
// SIGUSR1 drops every device's tunnel (the devices must register again).
//
// -certs makes (once, then reuses) a throwaway CA with server and client certificates for
// the host "larimo.test"; -client-settings writes the settings file (service.toml) that
// points a client at them and at the stand-in's download host (the update location).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/certs/certs.h"
#include "testing/service/service.h"
#include "testing/service/stun_server.h"

int main(int argc, char** argv) {
  using namespace larimo;
  service::ServiceOptions o;
  std::string accounts;
  std::string certsName;
  std::string clientSettings;
  std::vector<std::string> stunAddrs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-cert")
      o.certFile = next();
    else if (a == "-key")
      o.keyFile = next();
    else if (a == "-ca")
      o.caFile = next();
    else if (a == "-accounts")
      accounts = next();
    else if (a == "-listen")
      o.apiListen = next();
    else if (a == "-tls")
      o.tlsListen = next();
    else if (a == "-host")
      o.apiHost = next();
    else if (a == "-http")
      o.https = false;
    else if (a == "-certs")
      certsName = next();
    else if (a == "-client-settings")
      clientSettings = next();
    else if (a == "-stun")
      stunAddrs.push_back(next());
    else if (a == "-dns")
      o.dnsListen = next();
    else if (a == "-dns-name") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "-dns-name needs NAME=ANSWER\n");
        return 2;
      }
      o.dnsNames[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!accounts.empty()) {
    auto list = service::LoadAccounts(accounts);
    if (!list) {
      std::fprintf(stderr, "accounts: %s\n", list.error().message().c_str());
      return 1;
    }
    o.accounts = *list;
  }
  if (!certsName.empty()) {
    auto certs = testcerts::Cached(certsName, "larimo.test");
    if (!certs) {
      std::fprintf(stderr, "certs: %s\n", certs.error().message().c_str());
      return 1;
    }
    o.certFile = certs->server_cert;
    o.keyFile = certs->server_key;
    o.caFile = certs->ca_cert;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto s = service::StartService(o);
  if (!s) {
    std::fprintf(stderr, "larimo-service: %s\n", s.error().message().c_str());
    return 1;
  }
  if (!certsName.empty() && !clientSettings.empty()) {
    // Every client of this stand-in runs on this machine: they name loopback addresses to
    // each other, and resolve the service's names at its HTTP DNS endpoint.
    auto certs = testcerts::Cached(certsName, "larimo.test");
    std::ofstream out(clientSettings);
    out << "tlsServerName = \"larimo.test\"\n"
        << "clientCertFile = \"" << certs->client_cert << "\"\n"
        << "clientKeyFile = \"" << certs->client_key << "\"\n"
        << "caCertFile = \"" << certs->ca_cert << "\"\n"
        << "apiRootBundle = \"" << certs->ca_cert << "\"\n"
        << "allowLoopbackPeers = true\n"
        << "updateHost = \"" << (*s)->DownloadUrl() << "\"\n"
        << "httpDnsEndpoints = [\"" << (*s)->DnsAddr() << "\"]\n";
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", clientSettings.c_str());
      return 1;
    }
  }
  std::unique_ptr<service::StunServer> stun;
  if (!stunAddrs.empty()) {
    auto st = service::StunServer::Start(stunAddrs);
    if (!st) {
      std::fprintf(stderr, "larimo-service: stun: %s\n", st.error().message().c_str());
      return 1;
    }
    stun = std::move(*st);
  }
  std::printf("api %s\npeer %s\ndns %s\n", (*s)->ApiUrl().c_str(), (*s)->PeerAddr().c_str(),
              (*s)->DnsAddr().c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) (*s)->Tunnel()->DropAll();
  if (stun) stun->Close();
  (*s)->Close();
  return 0;
}
