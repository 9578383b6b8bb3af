/*
 * Runs a service in the test process and each device as a forked child program, then drives the
 * devices over their local HTTP API. Start brings the service up first, since the settings text
 * written for each device holds its DNS address and certificate paths; StartDevice prepares a
 * folder and identity, and Launch forks the program and waits until its port accepts a connection.
 * Requests go through Dial and Request, and Login picks the session id out of the cookie that
 * Request leaves in cookie_. Kill and Restart reuse a device's folder, port and identity, and the
 * destructor stops the programs before the service. BlockTcp stands apart: it holds an nftables
 * table for as long as its object lives.
 */
#include "testing/lab/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "base/net/tcp.h"
#include "base/random.h"
#include "lib/deviceid/deviceid.h"
#include "lib/http/client.h"
#include "platform/machine_id.h"
#include "testing/netlab/netlab.h"

// POSIX leaves it to the program to declare this; Launch copies the children's environment from
// it.
extern char** environ;

namespace larimo::lab {
namespace {

constexpr Duration kStartWait = std::chrono::seconds(20);
constexpr Duration kRequestWait = std::chrono::seconds(30);
constexpr Duration kStopWait = std::chrono::seconds(5);

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up give an index of 0 to 15: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs `fn` inside namespace `ns`, or here when `ns` is empty.
Status InNs(const std::string& ns, const std::function<void()>& fn) {
  if (ns.empty()) {
    fn();
    return Ok();
  }
  return netlab::Lab::InNamespace(ns, fn);
}

// A TCP connection to `addr` ("ip:port") leaving from the local address `from`.
Result<net::ConnPtr> DialFrom(const std::string& from, const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &remote.sin_addr) != 1) {
    return Errorf("lab: bad address {} or {}", from, addr);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("lab: socket: {}", std::strerror(errno));
  // The local port is left at zero, so bind fixes only the source address and the kernel picks the
  // port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    return Errorf("lab: dial {} from {}: {}", addr, from, std::strerror(err));
  }
  return net::NewConnFromFd(fd);
}

// Inside a namespace the test's requests leave from its loopback address, so that the
// device takes them as coming from its own PC, as on the loopback lab.
Result<net::ConnPtr> DialIn(const std::string& ns, const std::string& addr, Duration timeout) {
  if (ns.empty()) return net::DialTCP(addr, timeout);
  Result<net::ConnPtr> c = NewError("lab: no dial");
  // Two failures are kept apart: InNs reports that the namespace could not be used, while c
  // carries the result of the dial. A socket stays in the namespace it was created in, so the
  // caller can use the connection from outside.
  LARIMO_RETURN_IF_ERROR(InNs(ns, [&] { c = DialFrom("127.0.0.1", addr); }));
  return c;
}

// Has the kernel pick a port by listening on port 0, then closes the listener. The port is thus
// chosen but not held, which lets a device bind it itself, or lets it serve as an address where
// nothing answers.
Result<int> FreePort(const std::string& ns, const std::string& ip) {
  Result<int> port = NewError("lab: no port");
  LARIMO_RETURN_IF_ERROR(InNs(ns, [&] {
    auto l = net::ListenTCP(ip + ":0");
    if (!l.ok()) {
      port = l.error();
      return;
    }
    port = (*l)->Port();
    (void)(*l)->Close();
  }));
  return port;
}

// How much of a program's output an error about its start carries.
constexpr size_t kStartLogTail = 2000;

// Probes by connecting, for up to kStartWait, and returns false early when the child has ended.
bool WaitListening(const std::string& ns, const std::string& addr, pid_t pid) {
  MonoTime until = net::DeadlineIn(kStartWait);
  while (std::chrono::steady_clock::now() < until) {
    if (auto c = DialIn(ns, addr, std::chrono::milliseconds(200)); c.ok()) {
      (void)(*c)->Close();
      return true;
    }
    // With WNOHANG this gives 0 while the child runs and its pid once it has exited, which also
    // reaps it.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ends a child: SIGTERM, then SIGKILL when it is still there after kStopWait.
void Stop(pid_t pid) {
  // A device that is not running has pid -1, and kill would take 0 or -1 as a whole group of
  // processes or all that may be signalled.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  MonoTime until = net::DeadlineIn(kStopWait);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs a program found through PATH with its output discarded, and waits for it. Gives its exit
// code, 127 when it could not be executed, or -1 when the fork failed or a signal ended it.
int Run(const std::vector<std::string>& args) {
  // Built before the fork: the child of a threaded process may not allocate, another
  // thread may have held the allocator's lock at the fork.
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the call; execvp does not write to the
  // strings.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool MustNotSkip() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; an unset variable or "1" gives false.
  return ci != nullptr && std::string(ci) == "true";
}

Result<std::unique_ptr<Lab>> Lab::Start(LabOptions opts) {
  std::unique_ptr<Lab> lab(new Lab());
  lab->opts_ = opts;
  service::ServiceOptions so;
  if (opts.serviceByName) so.peerHost = "larimo.test";
  if (!opts.serviceNs.empty()) {
    // Port 0 for each listener, so the kernel gives every one a port of its own on the same
    // address.
    const std::string any = opts.serviceIp + ":0";
    so.apiListen = so.tlsListen = so.relayListen = so.dnsListen = any;
    so.https = false;
    so.dnsNames = {{"larimo.test", opts.serviceIp}};
  }
  so.dialCheckAddr = opts.dialCheckAddr;
  Result<service::TestService> started = NewError("lab: no service");
  LARIMO_RETURN_IF_ERROR(
      InNs(opts.serviceNs, [&] { started = service::StartTestService(std::move(so)); }));
  LARIMO_ASSIGN_OR_RETURN(lab->service_, std::move(started));
  lab->token_ = service::DemoAccounts()[0].uuid;
  lab->sharedToken_ = service::DemoAccounts()[1].uuid;
  char tmpl[] = "/tmp/larimo-labXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  lab->base_ = tmpl;

  std::string endpoints = "\"" + lab->service_.service->DnsAddr() + "\"";
  if (opts.deadDnsFirst) {
    LARIMO_ASSIGN_OR_RETURN(int dead, FreePort("", "127.0.0.1"));
    endpoints = "\"127.0.0.1:" + std::to_string(dead) + "\", " + endpoints;
  }
  std::string settings =
      "tlsServerName = \"larimo.test\"\n"
      "clientCertFile = \"" +
      lab->service_.clientCertFile + "\"\nclientKeyFile = \"" + lab->service_.clientKeyFile +
      "\"\ncaCertFile = \"" + lab->service_.caFile + "\"\napiRootBundle = \"" +
      lab->service_.caFile + "\"\nallowLoopbackPeers = true\nhttpDnsEndpoints = [" + endpoints +
      "]\n";
  // Kept in the lab because StartDevice writes the same text beside each program copy; it must be
  // set before the loop below.
  lab->settings_ = settings;
  for (int i = 0; i < opts.devices; ++i) {
    LARIMO_RETURN_IF_ERROR(lab->StartDevice(i));
  }
  // The devices are running here but have no session id, which Restart later takes as a sign not
  // to log in.
  if (!opts.login) return lab;
  for (size_t i = 0; i < lab->devices_.size(); ++i) {
    LARIMO_ASSIGN_OR_RETURN(lab->devices_[i].sessionId,
                            lab->Login(i, service::kDemoPhone, service::kDemoPassword));
    if (!lab->service_.service->Tunnel()->WaitOnline(lab->devices_[i].deviceId, 1, kStartWait)) {
      return Errorf("lab: device {} did not register", lab->devices_[i].deviceId);
    }
    // Devices logged in later list this one with the root folders it reports.
    if (!lab->service_.service->Tunnel()->WaitReported(lab->devices_[i].deviceId, 1, kStartWait)) {
      return Errorf("lab: device {} did not report its roots", lab->devices_[i].deviceId);
    }
  }
  return lab;
}

Status Lab::StartDevice(size_t i) {
  LabDevice d;
  d.ip = "127.0.0." + std::to_string(i + 1);
  // Either list may be shorter than the number of devices: those past its end keep the loopback
  // address, or this process's namespace.
  if (i < opts_.deviceIps.size()) d.ip = opts_.deviceIps[i];
  if (i < opts_.deviceNs.size()) d.ns = opts_.deviceNs[i];
  d.dir = base_ + "/dev" + std::to_string(i + 1);
  std::error_code ec;
  std::filesystem::create_directories(d.dir + "/bin", ec);
  std::filesystem::create_directories(d.dir + "/home", ec);
  if (ec) return Errorf("lab: {}: {}", d.dir, ec.message());
  // A private copy of the program: config.toml and service.toml live beside it.
  std::string exe = d.dir + "/bin/larimowin";
  // A hard link is enough, as the files beside the program depend on its folder, not on its data.
  // Linking fails across file systems, for instance, and then the file is copied.
  std::filesystem::create_hard_link(opts_.larimowin, exe, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(opts_.larimowin, exe, ec);
    if (ec) return Errorf("lab: copy {}: {}", opts_.larimowin, ec.message());
  }
  std::ofstream(d.dir + "/bin/service.toml") << settings_;
  std::string machineId = d.dir + "/machine-id";
  // Sixteen random bytes, written as 32 hex digits, give each device an identity of its own.
  std::ofstream(machineId) << Hex(SecureRandomBytes(16)) << "\n";
  // The id is derived here from the same file the program is pointed to by LARIMO_MACHINE_ID_FILE,
  // so the lab knows beforehand which id to wait for on the service's tunnel.
  deviceid::Sources sources{platform::MachineId(machineId).value_or("")};
  LARIMO_ASSIGN_OR_RETURN(d.deviceId, deviceid::DeriveDeviceId("winclient", true, sources));
  // Chosen before the start because the program gets it on its command line; Restart reuses it, so
  // the device's URL stays valid.
  LARIMO_ASSIGN_OR_RETURN(d.port, FreePort(d.ns, d.ip));
  if (!opts_.shareRoot.empty()) {
    service_.service->ShareDevice(d.deviceId, sharedToken_, "shared", opts_.shareRoot);
  }
  d.url = "http://" + d.ip + ":" + std::to_string(d.port);
  // Stored before the launch, and launched through the stored element, so that the pid lands where
  // the destructor looks for it even when the start fails.
  devices_.push_back(d);
  return Launch(devices_.back());
}

// Everything comes from `d` and the files in its folder, so a second call after Kill starts the
// same device again.
Status Lab::Launch(LabDevice& d) {
  const std::string exe = d.dir + "/bin/larimowin";
  const std::string machineId = d.dir + "/machine-id";
  std::vector<std::string> env;
  // Copies this process's environment without the variables that are set afresh below; DISPLAY is
  // dropped and not replaced.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    for (const char* drop :
         {"HOME=", "DISPLAY=", "BROWSER=", "LARIMO_MACHINE_ID_FILE=", "LARIMO_LOCAL_IPV4="}) {
      // A match at position 0 means the entry starts with the name and its "=", so "HOME=/root"
      // goes while "HOMEPAGE=x" stays. A cleared entry is skipped below.
      if (kv.rfind(drop, 0) == 0) kv.clear();
    }
    if (!kv.empty()) env.push_back(kv);
  }
  env.push_back("HOME=" + d.dir + "/home");
  env.push_back("BROWSER=true");  // nothing opens a browser
  env.push_back("LARIMO_MACHINE_ID_FILE=" + machineId);
  env.push_back("LARIMO_LOCAL_IPV4=" + d.ip);
  std::vector<std::string> args = {exe, "-server", service_.service->ApiUrl(), "-local",
                                   d.ip + ":" + std::to_string(d.port)};
  std::string out = d.dir + "/out.log";
  std::string nsPath = d.ns.empty() ? "" : "/var/run/netns/" + d.ns;
  // Built before the fork, as in Run.
  std::vector<char*> argv, envp;
  // These point into `args` and `env`, so neither may change from here until the fork.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Errorf("lab: fork: {}", std::strerror(errno));
  // The child makes only plain system calls until execve. It gets a process group of its own, so a
  // terminal's Ctrl-C for the test does not reach it directly. Exit code 126 means the namespace
  // could not be entered, 127 that the program could not be executed.
  if (pid == 0) {
    // Appending keeps the output of the run before a Restart.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::setpgid(0, 0);
    if (!nsPath.empty()) {
      // Entered before execve, so that the program's sockets are all created inside the namespace.
      int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
      ::close(nsFd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Set before the wait, so that the destructor can stop a program that runs but never listens.
  d.pid = pid;
  if (!WaitListening(d.ns, d.ip + ":" + std::to_string(d.port), pid)) {
    // The folder goes with the lab: the error carries the end of the program's output.
    std::ifstream log(out);
    std::string text(std::istreambuf_iterator<char>(log), {});
    // Keeps the end: of 5000 bytes the first 3000 are erased and the last 2000 stay.
    if (text.size() > kStartLogTail) text.erase(0, text.size() - kStartLogTail);
    return Errorf("lab: {} did not start; its output ends:\n{}", exe, text);
  }
  return Ok();
}

Result<Lab::Answer> Lab::Request(size_t i, std::string_view method, std::string_view path,
                                 std::string_view body, std::string_view sessionId) {
  // at() throws on an index past the last device.
  const LabDevice& d = devices_.at(i);
  LARIMO_ASSIGN_OR_RETURN(auto req, http::NewRequest(method, d.url + std::string(path),
                                                     http::NewStringBody(std::string(body))));
  req.header.Set("Content-Type", "application/json");
  if (!sessionId.empty()) req.header.Set("SESSIONID", std::string(sessionId));
  // Each request has a connection of its own, with one deadline of kRequestWait for the whole
  // exchange after the dial.
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, Dial(i));
  (void)c->SetDeadline(net::DeadlineIn(kRequestWait));
  auto resp = http::RoundTrip(c, req);
  if (!resp.ok()) {
    (void)c->Close();
    return resp.error();
  }
  Answer a;
  a.status = resp->status;
  // The limit passed for the body is 16 MiB (16 << 20 bytes).
  auto text = ReadAll(*resp->body, 16 << 20);
  (void)resp->body->Close();
  if (!text.ok()) return text.error();
  a.body = *text;
  // One field serves all devices and is replaced by each complete answer, so Login reads it
  // straight after its own request. A request that fails earlier leaves the former value.
  cookie_ = resp->header.Get("Set-Cookie");
  return a;
}

Status Lab::Kill(size_t i) {
  LabDevice& d = devices_.at(i);
  if (d.pid <= 0) return Errorf("lab: device {} is not running", i);
  if (::kill(d.pid, SIGKILL) != 0) return Errorf("lab: kill: {}", std::strerror(errno));
  ::waitpid(d.pid, nullptr, 0);
  // Marks the device as not running: Restart requires this, and Stop then sends no signal. The
  // wait above has already reaped the child, so the old pid may be reused by the system.
  d.pid = -1;
  return Ok();
}

Status Lab::Restart(size_t i) {
  LabDevice& d = devices_.at(i);
  if (d.pid > 0) return Errorf("lab: device {} is still running", i);
  // Counted before the launch, because the service's list still holds the registrations of earlier
  // runs. With one from the first start, the wait below asks for a second; counting after the
  // launch could include the new one and then wait for a third.
  size_t registered = 0;
  for (const auto& r : service_.service->Tunnel()->Registrations()) {
    if (r.DeviceId == d.deviceId) ++registered;
  }
  LARIMO_RETURN_IF_ERROR(Launch(d));
  if (d.sessionId.empty()) return Ok();
  // The session id from before the restart is replaced, so callers must read it from the device
  // again.
  LARIMO_ASSIGN_OR_RETURN(d.sessionId, Login(i, service::kDemoPhone, service::kDemoPassword));
  if (!service_.service->Tunnel()->WaitOnline(d.deviceId, registered + 1, kStartWait)) {
    return Errorf("lab: device {} did not register again", d.deviceId);
  }
  return Ok();
}

Status Lab::RefreshDeviceList(size_t i) {
  // Device i is included; each wait has its own limit of kStartWait.
  for (const auto& d : devices_) {
    if (!service_.service->Tunnel()->WaitReported(d.deviceId, 1, kStartWait)) {
      return Errorf("lab: device {} did not report its roots", d.deviceId);
    }
  }
  LARIMO_ASSIGN_OR_RETURN(devices_.at(i).sessionId,
                          Login(i, service::kDemoPhone, service::kDemoPassword));
  return Ok();
}

Result<net::ConnPtr> Lab::Dial(size_t i) {
  const LabDevice& d = devices_.at(i);
  std::string addr = d.ip + ":" + std::to_string(d.port);
  return requestFrom_.empty() || !d.ns.empty() ? DialIn(d.ns, addr, kRequestWait)
                                               : DialFrom(requestFrom_, addr);
}

Result<std::string> Lab::Login(size_t i, std::string_view phone, std::string_view password) {
  std::string body = "{\"username\":\"" + std::string(phone) + "\",\"password\":\"" +
                     std::string(password) + "\"}";
  LARIMO_ASSIGN_OR_RETURN(Answer a, Request(i, "POST", "/api/session/login/", body));
  auto at = cookie_.find("sessionid=");
  // Both signs are needed: a result code of 0 in the body and a session cookie in the header.
  if (a.body.find("\"success\":0") == std::string::npos || at == std::string::npos) {
    return Errorf("lab: log-in on device {} failed: {}", i, a.body);
  }
  // "sessionid=" has 10 characters. From "sessionid=abc; Path=/" this leaves "abc; Path=/", and
  // the cut at the semicolon gives "abc"; without a semicolon the whole rest is the id.
  std::string sid = cookie_.substr(at + 10);
  return sid.substr(0, sid.find(';'));
}

Lab::~Lab() {
  // The programs are stopped one after another while the service still runs, each with up to
  // kStopWait to end by itself.
  for (auto& d : devices_) Stop(d.pid);
  if (service_.service) service_.service->Close();
  // Setting LARIMO_LAB_KEEP to any value, even an empty one, leaves the folders and the programs'
  // logs for inspection.
  if (!base_.empty() && std::getenv("LARIMO_LAB_KEEP") == nullptr) {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(base_, ec);
  }
}

Result<std::unique_ptr<Blocked>> BlockTcp(const std::string& ip, int port,
                                          const std::string& except) {
  std::unique_ptr<Blocked> b(new Blocked());
  // The process id and port in the name keep test processes running at the same time apart, and
  // let the destructor delete this table by name.
  b->table_ = "larimo_lab_" + std::to_string(::getpid()) + "_" + std::to_string(port);
  std::string rule = "add rule inet " + b->table_ + " in iif lo" +
                     (except.empty() ? "" : " ip saddr != " + except) + " ip daddr " + ip +
                     " tcp dport " + std::to_string(port) + " drop";
  if (Run({"nft", "add", "table", "inet", b->table_}) != 0) {
    // No table was made, so the name is cleared to keep the destructor from deleting one.
    b->table_.clear();
    return NewError("lab: nft add table failed (nft missing or not root)");
  }
  // The chain accepts by default, so only packets matching the rule are dropped; priority -10
  // places it ahead of chains at the usual filter priority 0. If either command fails, returning
  // destroys `b`, which deletes the table.
  if (Run({"nft", "add chain inet " + b->table_ +
                      " in { type filter hook input priority -10 ; policy accept ; }"}) != 0 ||
      Run({"nft", rule}) != 0) {
    return NewError("lab: nft rule failed");
  }
  return b;
}

Blocked::~Blocked() {
  // Deleting the table takes its chain and rule with it, which ends the block.
  if (!table_.empty()) Run({"nft", "delete", "table", "inet", table_});
}

}  // namespace larimo::lab
