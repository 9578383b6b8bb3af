// Network namespaces joined by veth links, with nftables routers in front of "home"
// networks, for tests that need real NAT. Needs root, iproute2 and nftables.
//
//   wan        203.0.113.0/24 on a bridge; the service's addresses 203.0.113.1 and .2
//   router i   203.0.113.(10+i) towards the wan, 10.i.0.1 towards its home, NAT of a kind
//   home i     10.i.0.2, default route through router i
//
// Every namespace name starts with a prefix unique to the lab (process id and a counter),
// so labs of tests running at once never meet. Sockets are made inside a namespace with
// InNamespace, which runs a function on a task that has entered it; a socket keeps its
// namespace for life, so the rest of the test uses it from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::netlab {

enum class NatKind {
  kPortRestricted,  // masquerade: one mapping per inside address and port, replies only
  kFullCone,        // masquerade, and the mapped port leads back in from any source
  kSymmetric,       // masquerade random: a new outside port per destination
  kFirewall,        // no translation; unsolicited inbound traffic dropped
};
std::string_view NatKindName(NatKind k);

// Whether this process may build labs: root, `ip` and `nft` present. The error says why not.
Status CanBuildLabs();

// Exit code of a skipped test; under CI=true a lab test that cannot run fails instead.
inline constexpr int kSkipExitCode = 77;
bool InCI();

struct Home {
  std::string ns;  // the home's namespace
  std::string routerNs;
  std::string ip;         // the host's address, 10.i.0.2
  std::string routerWan;  // the router's wan address, 203.0.113.(10+i)
  NatKind kind;
};

class Lab {
 public:
  // Makes the wan namespace with its two service addresses.
  static Result<std::unique_ptr<Lab>> Make();
  // Removes every namespace of the lab.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& wanNs() const { return wan_; }
  // The service's two wan addresses.
  static constexpr std::string_view kServiceIP1 = "203.0.113.1";
  static constexpr std::string_view kServiceIP2 = "203.0.113.2";

  // Adds a home behind a router of `kind`; `lossPercent` drops that share of the datagrams
  // the router forwards, both ways.
  Result<Home> AddHome(NatKind kind, int lossPercent = 0);

  // Runs `fn` on a task inside namespace `ns` and waits for it.
  static Status InNamespace(const std::string& ns, const std::function<void()>& fn);
  // Runs a program inside `ns` (argv[0] searched in PATH); its output goes to the test's.
  static Status Exec(const std::string& ns, const std::vector<std::string>& argv);
  // The standard output of the shell command `cmd` run inside `ns`; empty when it cannot run.
  static std::string Capture(const std::string& ns, const std::string& cmd);

 private:
  Lab() = default;
  Status Setup();
  std::string prefix_;
  std::string wan_;
  std::vector<std::string> namespaces_;
  std::vector<Home> homes_;
};

}  // namespace larimo::netlab
