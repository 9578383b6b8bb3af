/*
 * Builds throwaway test networks from kernel network namespaces by running ip, sysctl and nft as
 * child processes. Lab::Make checks the prerequisites, picks a name prefix and has Setup create
 * the wan bridge; AddHome then hangs a router and a host namespace on that bridge, wires addresses
 * and routes, and loads the rules that RouterRules writes for the NAT kind. The lab notes each
 * namespace as soon as it exists, so the destructor can also clear away a build that stopped
 * halfway. The list of finished homes numbers the next one and tells which routes it needs.
 */
#include "testing/netlab/netlab.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace larimo::netlab {

namespace {

std::atomic<int> g_labs{0};

// The rule compares with "less than": a datagram arriving on wan0 with a TTL of 15 is dropped, one
// with 16 goes on.
constexpr int kWanHops = 16;

// Starts a program without a shell, so arguments arrive unsplit, and blocks until it ends. Only
// exit code 0 is success; another code or death by a signal is an error. `argv` must hold at least
// the program name.
Status RunArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so `rc` is reported and not errno.
  if (int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return ErrnoError(rc, argv[0]);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child's result would be lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(errno, "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    // `status` is the raw wait status, not the exit code: on Linux an exit code of 1 shows as 256.
    return Errorf("netlab: {} failed ({})", cmd, status);
  }
  return {};
}

// Looks in four fixed directories and not in PATH, so a tool installed elsewhere counts as
// missing.
bool OnPath(const std::string& prog) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (access(fmt::format("{}/{}", dir, prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The router's rules: forwarding filter, the NAT of its kind and the random drop.
std::string RouterRules(NatKind kind, int loss) {
  std::string r = "flush ruleset\n";
  r += "table inet lab {\n";
  // The wan stands for the internet, many hops wide: a datagram that would not live through
  // it (the short-lived first probes of hole punching) dies before it reaches a router, and
  // before that router's connection tracking sees it.
  r += "  chain raw {\n    type filter hook prerouting priority -300;\n";
  r += fmt::format("    iifname \"wan0\" ip ttl < {} drop\n  }}\n", kWanHops);
  r += "  chain forward {\n    type filter hook forward priority 0; policy drop;\n";
  // The generator yields 0 to 99, so a loss of 5 drops on 0 to 4. The rule must stand before the
  // accepts, which end the chain: after them, established traffic would never be lost.
  if (loss > 0) r += fmt::format("    numgen random mod 100 < {} drop\n", loss);
  r += "    ct state established,related accept\n";
  r += "    iifname \"lan0\" accept\n";
  // What a dnat rule leads in: the full cone's ports, and the port mappings a router
  // stand-in grants.
  r += "    ct status dnat accept\n";
  r += "  }\n}\n";
  if (kind == NatKind::kFirewall) return r;
  r += "table ip nat {\n";
  r += "  chain post {\n    type nat hook postrouting priority srcnat;\n";
  // Connection tracking tells flows apart by destination too, so with `random` one inside socket
  // gets a freshly picked outside port for each destination.
  r += kind == NatKind::kSymmetric ? "    oifname \"wan0\" masquerade random\n"
                                   : "    oifname \"wan0\" masquerade\n";
  r += "  }\n";
  if (kind == NatKind::kFullCone) {
    // Masquerade keeps the inside port where it can, so the mapped port is the inside one:
    // lead every port back in, whoever sends.
    r += "  chain pre {\n    type nat hook prerouting priority dstnat;\n";
    r += "    iifname \"wan0\" meta l4proto udp dnat to HOSTIP\n";
    r += "  }\n";
  }
  r += "}\n";
  return r;
}

}  // namespace

std::string_view NatKindName(NatKind k) {
  switch (k) {
    case NatKind::kPortRestricted:
      return "port-restricted cone";
    case NatKind::kFullCone:
      return "full cone";
    case NatKind::kSymmetric:
      return "symmetric";
    case NatKind::kFirewall:
      return "firewall only";
  }
  return "?";
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

Status CanBuildLabs() {
  if (geteuid() != 0) return NewError("netlab: needs root");
  if (!OnPath("ip")) return NewError("netlab: needs iproute2 (ip)");
  if (!OnPath("nft")) return NewError("netlab: needs nftables (nft)");
  return {};
}

Status Lab::Exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunArgv(full);
}

// The local shell parses the whole line, so in a command with a pipe only the part before the pipe
// runs inside the namespace. The exit status is not reported.
std::string Lab::Capture(const std::string& ns, const std::string& cmd) {
  std::string out;
  FILE* p = popen(("ip netns exec " + ns + " " + cmd).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// setns moves just the calling thread, so a thread of its own enters the namespace and the caller
// stays where it was. The join lets `fn` use the caller's locals by reference. The status tells
// whether the namespace was entered, not how `fn` fared.
Status Lab::InNamespace(const std::string& ns, const std::function<void()>& fn) {
  Status st;
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      st = ErrnoError(errno, "netlab: open namespace " + ns);
      return;
    }
    const int rc = setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    if (rc != 0) {
      st = ErrnoError(err, "netlab: setns " + ns);
      return;
    }
    fn();
  });
  t.join();
  return st;
}

Result<std::unique_ptr<Lab>> Lab::Make() {
  LARIMO_RETURN_IF_ERROR(CanBuildLabs());
  // With process id 123456 the first lab's prefix is nl23456x0, and its first home's link on the
  // wan side is nl23456x0v1, 11 bytes.
  std::unique_ptr<Lab> lab(new Lab);
  // Short names: interface names are limited to 15 bytes.
  lab->prefix_ = fmt::format("nl{}x{}", getpid() % 100000, g_labs++);
  if (auto st = lab->Setup(); !st) return st.error();
  return lab;
}

Status Lab::Setup() {
  wan_ = prefix_ + "w";
  LARIMO_RETURN_IF_ERROR(RunArgv({"ip", "netns", "add", wan_}));
  namespaces_.push_back(wan_);
  LARIMO_RETURN_IF_ERROR(Exec(wan_, {"ip", "link", "set", "lo", "up"}));
  LARIMO_RETURN_IF_ERROR(Exec(wan_, {"ip", "link", "add", "br0", "type", "bridge"}));
  LARIMO_RETURN_IF_ERROR(Exec(wan_, {"ip", "link", "set", "br0", "up"}));
  LARIMO_RETURN_IF_ERROR(
      Exec(wan_, {"ip", "addr", "add", std::string(kServiceIP1) + "/24", "dev", "br0"}));
  LARIMO_RETURN_IF_ERROR(
      Exec(wan_, {"ip", "addr", "add", std::string(kServiceIP2) + "/24", "dev", "br0"}));
  return {};
}

Result<Home> Lab::AddHome(NatKind kind, int lossPercent) {
  const int i = static_cast<int>(homes_.size()) + 1;
  Home h;
  h.kind = kind;
  h.ns = fmt::format("{}h{}", prefix_, i);
  h.routerNs = fmt::format("{}r{}", prefix_, i);
  h.ip = fmt::format("10.{}.0.2", i);
  h.routerWan = fmt::format("203.0.113.{}", 10 + i);
  const std::string lanNet = fmt::format("10.{}.0.0/24", i);
  for (const auto& ns : {h.routerNs, h.ns}) {
    LARIMO_RETURN_IF_ERROR(RunArgv({"ip", "netns", "add", ns}));
    namespaces_.push_back(ns);
    LARIMO_RETURN_IF_ERROR(Exec(ns, {"ip", "link", "set", "lo", "up"}));
  }
  // router <-> wan bridge
  const std::string wanPeer = fmt::format("{}v{}", prefix_, i);
  // The peer is created directly in the wan namespace. Each router can call its own end wan0, but
  // the peers share one namespace and need distinct names.
  LARIMO_RETURN_IF_ERROR(Exec(h.routerNs, {"ip", "link", "add", "wan0", "type", "veth", "peer",
                                           "name", wanPeer, "netns", wan_}));
  LARIMO_RETURN_IF_ERROR(Exec(wan_, {"ip", "link", "set", wanPeer, "master", "br0", "up"}));
  LARIMO_RETURN_IF_ERROR(
      Exec(h.routerNs, {"ip", "addr", "add", h.routerWan + "/24", "dev", "wan0"}));
  LARIMO_RETURN_IF_ERROR(Exec(h.routerNs, {"ip", "link", "set", "wan0", "up"}));
  // home <-> router
  LARIMO_RETURN_IF_ERROR(Exec(h.routerNs, {"ip", "link", "add", "lan0", "type", "veth", "peer",
                                           "name", "eth0", "netns", h.ns}));
  LARIMO_RETURN_IF_ERROR(
      Exec(h.routerNs, {"ip", "addr", "add", fmt::format("10.{}.0.1/24", i), "dev", "lan0"}));
  LARIMO_RETURN_IF_ERROR(Exec(h.routerNs, {"ip", "link", "set", "lan0", "up"}));
  LARIMO_RETURN_IF_ERROR(Exec(h.ns, {"ip", "addr", "add", h.ip + "/24", "dev", "eth0"}));
  LARIMO_RETURN_IF_ERROR(Exec(h.ns, {"ip", "link", "set", "eth0", "up"}));
  LARIMO_RETURN_IF_ERROR(
      Exec(h.ns, {"ip", "route", "add", "default", "via", fmt::format("10.{}.0.1", i)}));
  // Forwarding is a setting of each network namespace; without it the router would pass nothing
  // between lan0 and wan0.
  LARIMO_RETURN_IF_ERROR(Exec(h.routerNs, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));

  // Without translation the home network must be routable from the wan side.
  if (kind == NatKind::kFirewall) {
    LARIMO_RETURN_IF_ERROR(Exec(wan_, {"ip", "route", "add", lanNet, "via", h.routerWan}));
    for (const Home& other : homes_) {
      LARIMO_RETURN_IF_ERROR(
          Exec(other.routerNs, {"ip", "route", "add", lanNet, "via", h.routerWan}));
    }
  }
  for (const Home& other : homes_) {
    if (other.kind != NatKind::kFirewall) continue;
    const std::string otherNet = other.ip.substr(0, other.ip.rfind('.')) + ".0/24";
    LARIMO_RETURN_IF_ERROR(
        Exec(h.routerNs, {"ip", "route", "add", otherNet, "via", other.routerWan}));
  }

  std::string rules = RouterRules(kind, lossPercent);
  if (auto p = rules.find("HOSTIP"); p != std::string::npos) rules.replace(p, 6, h.ip);
  char path[] = "/tmp/netlab-rules-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ErrnoError(errno, "netlab: rules file");
  close(fd);
  {
    // The inner scope closes the stream, which flushes the rules to disk before nft reads the
    // file.
    std::ofstream out(path);
    out << rules;
  }
  // The status is kept until after unlink, so the temporary file goes even when nft rejects the
  // rules.
  Status st = Exec(h.routerNs, {"nft", "-f", path});
  unlink(path);
  LARIMO_RETURN_IF_ERROR(st);
  // Added last, so a home that failed halfway is not counted and gets no routes from later ones.
  homes_.push_back(h);
  return h;
}

Lab::~Lab() {
  // Deleting a namespace removes its veth ends, and with them their peers.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    (void)RunArgv({"ip", "netns", "del", *it});
  }
}

}  // namespace larimo::netlab
