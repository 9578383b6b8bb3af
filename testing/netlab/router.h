// A home router's port-mapping side, stood in: an SSDP responder, an IGD device description
// with a WANIPConnection service driven by SOAP (GetExternalIPAddress, AddPortMapping,
// DeletePortMapping) and a NAT-PMP server. What it grants it keeps as leases; in a lab
// router's namespace each lease is also an nftables dnat rule from the wan interface to the
// client, removed when the lease ends or is deleted, so a granted mapping carries traffic.
//
// Tests script its faults (UPnP error codes, a description status, a silent NAT-PMP side,
// a shifted NAT-PMP port) and read back the exact bytes the client sent. Safe from any
// thread; runs its own threads until Close or destruction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "base/net/udp.h"
#include "base/time.h"

namespace larimo::http {
class Server;
}

namespace larimo::netlab {

struct RouterOptions {
  std::string lanIP = "127.0.0.1";       // HTTP and NAT-PMP listen here; the location's host
  std::string wanIP = "203.0.113.11";    // the external address reported
  std::string ssdpBind = "127.0.0.1:0";  // "0.0.0.0:1900" in a lab router
  std::string ssdpIface;                 // joins the SSDP group on this interface when set
  uint16_t pmpPort = 0;                  // kPort in a lab router; 0 picks one
  int igdVersion = 1;
  std::string controlURL = "/ctl/IPConn";  // as the description writes it
  std::string ns;                          // namespace whose nftables carries the leases
  std::string wanIface = "wan0";
};

struct Lease {
  std::string via;       // "upnp" or "pmp"
  std::string protocol;  // "TCP" / "UDP"
  int externalPort = 0;
  std::string client;
  int internalPort = 0;
  int64_t seconds = 0;  // 0: permanent
  MonoTime expires{};   // zero when permanent
};

// One SOAP request as it arrived.
struct SoapCall {
  std::string path;
  std::string soapAction;
  std::string contentType;
  std::string userAgent;
  std::string connection;
  std::string cacheControl;
  std::string pragma;
  std::string body;
};

class RouterStandIn {
 public:
  static Result<std::unique_ptr<RouterStandIn>> Start(RouterOptions opts);
  ~RouterStandIn();
  RouterStandIn(const RouterStandIn&) = delete;
  RouterStandIn& operator=(const RouterStandIn&) = delete;
  void Close();

  net::UdpAddr SsdpAddr() const;
  uint16_t PmpPort() const;
  std::string Location() const;
  const RouterOptions& Options() const { return opts_; }

  // Switched off, the side answers nothing at all.
  void SetUPnP(bool on);
  void SetPmp(bool on);
  // The next AddPortMapping calls fail with these UPnP error codes, one each.
  void ScriptFaults(std::vector<int> codes);
  // The description answers with this status (200 by default).
  void SetDescriptionStatus(int status);
  // The search answers carry this ST instead of the one searched.
  void SetAnswerType(std::string st);
  // NAT-PMP maps the suggested port plus `shift`.
  void SetPmpPortShift(int shift);

  std::vector<std::string> SearchRequests() const;
  std::vector<SoapCall> SoapCalls() const;
  std::vector<std::vector<uint8_t>> PmpRequests() const;
  std::vector<Lease> Leases() const;
  // Waits (real time) until `pred` holds for the leases.
  bool WaitLeases(const std::function<bool(const std::vector<Lease>&)>& pred, Duration limit);

 private:
  explicit RouterStandIn(RouterOptions opts);
  void ServeSsdp();
  void ServePmp();
  void Expire();
  // Installs the current leases as rules; requires mu_.
  void ApplyRules();
  std::string Description() const;
  void Grant(Lease l);                                       // requires mu_
  void Drop(const std::string& protocol, int externalPort);  // requires mu_

  RouterOptions opts_;
  std::shared_ptr<net::UdpConn> ssdp_;
  std::shared_ptr<net::UdpConn> pmp_;
  std::shared_ptr<net::TcpListener> http_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool closed_ = false;
  bool upnp_ = true;
  bool pmpOn_ = true;
  std::deque<int> faults_;
  int descStatus_ = 200;
  std::string answerType_;
  int pmpShift_ = 0;
  std::vector<std::string> searches_;
  std::vector<SoapCall> soap_;
  std::vector<std::vector<uint8_t>> pmpRequests_;
  std::vector<Lease> leases_;
  MonoTime started_ = std::chrono::steady_clock::now();
};

}  // namespace larimo::netlab
