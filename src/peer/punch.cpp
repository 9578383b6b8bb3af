/*
 * Finds a working UDP path between two peers by trading candidate addresses and probing them over
 * one socket. ConnectSockOpt runs an Engine: Init gathers and exchanges candidates once, then Run
 * alternates Xmit, which sends the probes that are due, with Read, which handles one datagram or a
 * timeout. The attempts carry the state between these steps. On the initiator Decide marks one
 * attempt, and the answer to its next probe ends the run; the other side ends on a USE-CANDIDATE
 * request from an address that has already answered it.
 */
#include "peer/punch.h"

#include "base/net/ifaddr.h"
#include "conn/aes_stun_conn.h"
#include "lib/httpdns/httpdns.h"
#include "lib/logger/logger.h"
#include "message/pool.h"
#include "peer/stun/stun.h"
#include "platform/settings/settings.h"

namespace larimo::peer {

namespace {

const Error& ErrLoopback = *new Error(NewError("Connecting over loopback not supported"));
const Error& ErrXchg = *new Error(NewError("xchg failed"));
const Error& ErrBadLink = *new Error(NewError("Initiator told us to use bad link"));
const Error& ErrNoFeasible = *new Error(NewError("No feasible connection to peer"));
const Error& ErrNoStunAddress = *new Error(NewError("No address provided by STUN server"));
const Error& ErrHalfClose = *new Error(NewError("punched path: half close not supported"));

constexpr size_t kReadBuffer = 1024;  // bytes of one probe or answer

MonoTime Now() { return std::chrono::steady_clock::now(); }

// The plain process log, where the verbose lines and the failed reflexive query go.
const logger::Logger& Plain() { return logger::Default(); }

// Uses the same socket as the later probes, so the address the server reports belongs to the
// mapping they will use. The request is sent once, and GatherCandidates merely logs a failure.
Result<net::UdpAddr> QueryReflexive(const std::shared_ptr<net::UdpConn>& sock,
                                    const std::string& server) {
  auto wrapped = conn::NewAESStunConn(sock, platform::GetSettings());
  (void)wrapped->SetDeadline(Now() + kStunQueryTimeout);
  // Lifts the query's deadline on every exit, early error returns included.
  struct Clear {
    net::PacketConnPtr c;
    ~Clear() { (void)c->SetDeadline(MonoTime{}); }
  } clear{wrapped};

  // The deadline is already running, so a slow lookup leaves less of the five seconds for the
  // answer.
  LARIMO_ASSIGN_OR_RETURN(net::UdpAddr to, net::ResolveUDPAddr(server));
  const stun::Tid tid = stun::RandomTid();
  LARIMO_ASSIGN_OR_RETURN(auto req, stun::BindRequest(tid, {}, true, false));
  LARIMO_RETURN_IF_ERROR(wrapped->WriteTo(req, to));
  std::vector<uint8_t> buf(kReadBuffer);
  LARIMO_ASSIGN_OR_RETURN(auto got, wrapped->ReadFrom(buf));
  LARIMO_ASSIGN_OR_RETURN(stun::Packet p, stun::ParsePacket(Bytes(buf.data(), got.first), {}));
  if (p.cls != stun::kClassSuccess || p.method != stun::kMethodBinding || !p.addr || p.tid != tid) {
    return ErrNoStunAddress;
  }
  return *p.addr;
}

struct Attempt {
  Candidate cand;
  std::vector<uint8_t> tid;  // of the latest probe; empty before the first
  MonoTime timeout{};        // next probe due; zero: at once
  // Set by an answer to the latest probe. Decide picks only among these, and a USE-CANDIDATE
  // request is accepted only for these.
  bool success = false;
  // Set by Decide; from then on the probes carry USE-CANDIDATE.
  bool chosen = false;
  // Our address as the far side's answer reported it; stays default if the answer held none.
  net::UdpAddr localaddr;
};

class Engine {
 public:
  Engine(std::shared_ptr<net::UdpConn> sock, ExchangeCandidatesFun xchg, PeerSyncFun syn,
         bool initiator, const Config& cfg)
      : sock_(std::move(sock)),
        xchg_(std::move(xchg)),
        syn_(std::move(syn)),
        initiator_(initiator),
        cfg_(cfg) {}

  Result<std::shared_ptr<Conn>> Run(const std::string& stunServer) {
    LARIMO_RETURN_IF_ERROR(Init(stunServer));
    // Counted from the end of Init, so time spent in the exchange and sync functions does not use
    // up PeerDeadline.
    const MonoTime end = Now() + cfg_.PeerDeadline;
    for (;;) {
      // Zero means no decision is pending; clearing it first makes Decide run at most once.
      if (initiator_ && decision_ != MonoTime{} && Now() > decision_) {
        decision_ = MonoTime{};
        LARIMO_RETURN_IF_ERROR(Decide());
      }
      LARIMO_ASSIGN_OR_RETURN(MonoTime due, Xmit());
      // Without far candidates Xmit returns zero, which would lift the read deadline. Waiting a
      // full PeerDeadline instead lets the read time out and the check below end the run.
      if (due <= Now()) due = Now() + cfg_.PeerDeadline;
      (void)sock_->SetReadDeadline(due);
      LARIMO_RETURN_IF_ERROR(Read());
      if (result_) return result_;
      if (Now() > end) {
        return Errorf("haven't heard from my peer after {}", DurationString(cfg_.PeerDeadline));
      }
    }
  }

 private:
  Status Init(const std::string& stunServer) {
    LARIMO_ASSIGN_OR_RETURN(auto mine, GatherCandidates(sock_, stunServer));
    const std::string theirs = xchg_(EncodeCandidates(mine));
    if (theirs.empty()) return ErrXchg;
    LARIMO_ASSIGN_OR_RETURN(auto far, DecodeCandidates(theirs));
    // Ports added by the expansion have priority 0, so Decide cannot pick them, though a
    // USE-CANDIDATE request may still come from one.
    for (Candidate& c : ExpandRanges(far)) attempts_.push_back({.cand = std::move(c)});

    (void)sock_->SetTTL(kFirstProbeTTL);
    // Send results are ignored, as one unreachable candidate must not end the run. The timeouts
    // stay zero, so the first Xmit probes everything again at the normal TTL.
    for (Attempt& a : attempts_) {
      const stun::Tid tid = stun::RandomTid();
      a.tid.assign(tid.begin(), tid.end());
      if (auto req = stun::BindRequest(tid, {}, false, a.chosen); req.ok()) {
        (void)sock_->WriteTo(*req, a.cand.Addr);
      }
    }
    (void)sock_->SetTTL(kNormalTTL);

    // The sides call in opposite order; if both waited first, neither would go on. Once both calls
    // return, each side has sent its first probes.
    if (initiator_) {
      LARIMO_RETURN_IF_ERROR(syn_(true));
      LARIMO_RETURN_IF_ERROR(syn_(false));
    } else {
      LARIMO_RETURN_IF_ERROR(syn_(false));
      LARIMO_RETURN_IF_ERROR(syn_(true));
    }
    (void)sock_->SetWriteDeadline(MonoTime{});
    if (initiator_) decision_ = Now() + cfg_.DecisionTime;
    return {};
  }

  // Returns the earliest next due time, or zero without attempts. With one attempt due in 40ms and
  // another just sent with a 100ms ProbeTimeout, Read waits 40ms.
  Result<MonoTime> Xmit() {
    const MonoTime now = Now();
    MonoTime earliest{};
    for (Attempt& a : attempts_) {
      if (a.timeout < now) {
        a.timeout = now + cfg_.ProbeTimeout;
        // The new tid replaces the old one, so a late answer to an earlier probe no longer matches
        // in Read.
        const stun::Tid tid = stun::RandomTid();
        a.tid.assign(tid.begin(), tid.end());
        LARIMO_ASSIGN_OR_RETURN(auto req, stun::BindRequest(tid, {}, false, a.chosen));
        if (cfg_.Verbose) Plain().Infof("TX probe {} to {}", Hex(tid), a.cand.Addr.String());
        (void)sock_->WriteTo(req, a.cand.Addr);
      }
      if (earliest == MonoTime{} || a.timeout < earliest) earliest = a.timeout;
    }
    return earliest;
  }

  static std::string Hex(Bytes b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  }

  void Choose(const Attempt& a) {
    if (cfg_.Verbose) {
      Plain().Infof("Choose local {} remote {}", a.localaddr.String(), a.cand.Addr.String());
    }
    (void)sock_->SetDeadline(MonoTime{});
    result_ = std::make_shared<Conn>(sock_, a.localaddr, a.cand.Addr);
  }

  // Timeouts and unusable packets return OK so that the loop goes on; only other socket errors and
  // a bad choice by the initiator end the run.
  Status Read() {
    std::vector<uint8_t> buf = message::Get(kReadBuffer);
    // Gives the buffer back to the pool on every return. Declared after buf, it is destroyed
    // first, while buf still exists.
    struct Back {
      std::vector<uint8_t>& b;
      ~Back() { message::Put(std::move(b)); }
    } back{buf};
    auto r = sock_->ReadFrom(MutableBytes(buf.data(), kReadBuffer));
    if (!r.ok()) {
      if (Is(r.error(), ErrTimeout)) return {};
      return r.error();
    }
    const net::UdpAddr from = r->second;
    auto p = stun::ParsePacket(Bytes(buf.data(), r->first), {});
    if (!p.ok()) {
      if (cfg_.Verbose) Plain().Infof("Cannot parse packet from {}: {}", from.String(), p.error());
      return {};
    }
    if (p->method != stun::kMethodBinding) {
      if (cfg_.Verbose) Plain().Infof("Packet from {} is not a binding request", from.String());
      return {};
    }
    if (p->cls == stun::kClassRequest) {
      // Requests from unlisted addresses are answered too. The answer goes out before
      // USE-CANDIDATE is looked at, because the initiator finishes only when it arrives.
      auto resp = stun::BindResponse(p->tid, from, {}, false);
      if (!resp.ok()) {
        if (cfg_.Verbose) Plain().Infof("Cannot bind response: {}", resp.error());
        return {};
      }
      (void)sock_->WriteTo(*resp, from);
      if (cfg_.Verbose) {
        Plain().Infof("RX {} from {} use candidate {}, answering", Hex(p->tid), from.String(),
                      p->useCandidate);
      }
      if (!p->useCandidate) return {};
      for (const Attempt& a : attempts_) {
        if (a.cand.Addr.String() != from.String()) continue;
        // The initiator's word is not enough: this side must have had its own answer from that
        // address.
        if (!a.success) return ErrBadLink;
        Choose(a);
        return {};
      }
      return {};
    }
    if (p->cls == stun::kClassSuccess) {
      if (cfg_.Verbose) Plain().Infof("RX {} from {}", Hex(p->tid), from.String());
      for (Attempt& a : attempts_) {
        if (a.tid.size() != stun::kTidSize ||
            !std::equal(a.tid.begin(), a.tid.end(), p->tid.begin())) {
          continue;
        }
        // The answer came from another address than the one probed, and a Conn to cand.Addr would
        // drop datagrams from there.
        if (a.cand.Addr.String() != from.String()) return {};
        // Xmit runs between Decide and the next Read and renews the tid, so a match here answers a
        // USE-CANDIDATE probe, not an earlier one.
        if (a.chosen) {
          Choose(a);
          return {};
        }
        a.success = true;
        if (p->addr) a.localaddr = *p->addr;
        // Replaces the ProbeTimeout wait that Xmit had set.
        a.timeout = Now() + cfg_.ProbeInterval;
        return {};
      }
    }
    return {};
  }

  // The highest priority among answered attempts wins, the earlier one on a tie: 4294967296 beats
  // 65536. The strict comparison starting at 0 means priority 0 is never chosen.
  Status Decide() {
    Attempt* best = nullptr;
    int64_t bestPrio = 0;
    for (Attempt& a : attempts_) {
      if (a.success && a.cand.Prio > bestPrio) {
        best = &a;
        bestPrio = a.cand.Prio;
      }
    }
    if (best == nullptr) return ErrNoFeasible;
    best->chosen = true;
    // Zero makes Xmit send the USE-CANDIDATE probe in the same turn of the loop.
    best->timeout = MonoTime{};
    return {};
  }

  std::shared_ptr<net::UdpConn> sock_;
  ExchangeCandidatesFun xchg_;
  PeerSyncFun syn_;
  const bool initiator_;
  const Config cfg_;
  std::vector<Attempt> attempts_;
  MonoTime decision_{};
  std::shared_ptr<Conn> result_;
};

}  // namespace

// Waits until the chosen address sends or the socket fails, for example on a read deadline.
// Dropped datagrams are read into buf too, so its contents mean nothing after an error.
Result<size_t> Conn::Read(MutableBytes buf) {
  for (;;) {
    LARIMO_ASSIGN_OR_RETURN(auto r, sock_->ReadFrom(buf));
    if (r.second.String() == remote_.String()) return r.first;
  }
}

Status Conn::CloseWrite() { return ErrHalfClose; }

Result<std::vector<Candidate>> GatherCandidates(const std::shared_ptr<net::UdpConn>& sock,
                                                const std::string& stunServer) {
  const net::UdpAddr local = sock->LocalAddr();
  if (net::IsLoopback(local)) return ErrLoopback;
  std::vector<Candidate> out;
  bool unspecified = true;
  for (uint8_t b : local.ip) unspecified = unspecified && b == 0;
  if (unspecified) {
    LARIMO_ASSIGN_OR_RETURN(auto ips, net::InterfaceIPs());
    for (net::UdpAddr ip : ips) {
      if (!net::IsGlobalUnicast(ip)) continue;
      // An IPv4 socket cannot reach IPv6 candidates.
      if (ip.v6 && !local.v6) continue;
      // Other hosts must reach this socket, so each interface address takes the socket's port.
      ip.port = local.port;
      out.push_back({.Addr = ip});
    }
  } else {
    out.push_back({.Addr = local});
  }
  // A failed query is not fatal: the interface addresses can still connect peers on one network.
  if (auto r = QueryReflexive(sock, stunServer); r.ok()) {
    out.push_back({.Addr = *r});
    net::UdpAddr samePort = *r;
    samePort.port = local.port;
    out.push_back({.Addr = samePort});
  } else {
    Plain().Infoln("getReflexiv failed err=", r.error());
  }
  // Must follow the last push_back, since priorities depend on list position.
  SetPriorities(out);
  return out;
}

Result<std::shared_ptr<Conn>> ConnectSockOpt(const std::shared_ptr<net::UdpConn>& sock,
                                             ExchangeCandidatesFun xchg, PeerSyncFun syn,
                                             bool initiator, const Config& cfg) {
  Engine e(sock, std::move(xchg), std::move(syn), initiator, cfg);
  return e.Run(httpdns::FixAddr(cfg.StunServer));
}

}  // namespace larimo::peer
