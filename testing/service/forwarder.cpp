/*
 * Accepts connections, reads one registration from each, then joins, answers or holds them as the
 * mode says. Accept gives each connection a thread running Serve. When pairing, the first
 * connection is parked in pending_ and its thread ends; the thread of the matching one takes it
 * out and copies both directions through Splice. Close has to shut the listener and connections
 * before joining, because the threads block on them.
 */
#include "testing/service/forwarder.h"

#include <algorithm>

#include "base/net/tcp.h"
#include "base/random.h"
#include "base/select.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "platform/settings/settings.h"

namespace larimo::service {

namespace {

constexpr size_t kMaxPending = 1024;
constexpr size_t kSpliceBuffer = 32 * 1024;
constexpr size_t kKeyBlock = 56;

std::string HexKey() {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high half first, so 0xa7 gives "a7" and the key is 64 characters
  // long.
  for (uint8_t b : SecureRandomBytes(32)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies until either side fails, at most `rate` bytes a second when `rate` is set; then
// ends the destination's sending direction.
void Pump(net::Conn& dst, net::Conn& src, size_t rate, std::atomic<uint64_t>& carried) {
  std::vector<uint8_t> buf(kSpliceBuffer);
  const MonoTime start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (;;) {
    // A paced read takes about a tenth of a second's worth: at 50000 bytes a second, at most 5001.
    // The added 1 keeps the read size above zero for rates under 10.
    auto r =
        src.Read(MutableBytes(buf.data(), rate ? std::min(buf.size(), rate / 10 + 1) : buf.size()));
    if (!r.ok()) break;
    if (!dst.Write(Bytes(buf.data(), *r)).ok()) break;
    sent += *r;
    carried += *r;
    if (rate > 0) {
      // Paced: the bytes sent so far may not leave before their time.
      const MonoTime due = start + std::chrono::microseconds(sent * 1000000 / rate);
      // The due time counts from the start of the copy, not from the last write: 50000 bytes at
      // 100000 a second are due after 500 ms. Time lost in a slow write therefore shortens the
      // next wait.
      Select().Until(due, [] {}).Run();
    }
  }
  (void)dst.CloseWrite();
}

}  // namespace

Result<std::unique_ptr<Forwarder>> Forwarder::Start(ForwarderOptions opts) {
  std::unique_ptr<Forwarder> f(new Forwarder);
  f->opts_ = std::move(opts);
  f->key_ = HexKey();
  LARIMO_ASSIGN_OR_RETURN(auto l, net::ListenTCP(f->opts_.listen));
  f->addr_ = l->Addr();
  // Listening first yields a real address for Info to report. listener_ stays null in this mode,
  // which Close allows for.
  if (f->opts_.mode == ForwarderMode::kRefuse) {
    (void)l->Close();
    return f;
  }
  f->listener_ = l;
  f->Go([p = f.get()] { p->Accept(); });
  return f;
}

Forwarder::~Forwarder() { Close(); }

message::ForwarderInfo Forwarder::Info() const {
  message::ForwarderInfo i;
  i.ServerAddr = addr_;
  i.ServerKey = key_;
  return i;
}

size_t Forwarder::Registrations() const {
  std::lock_guard l(mu_);
  return registrations_;
}

std::vector<MonoTime> Forwarder::RegisteredAt() const {
  std::lock_guard l(mu_);
  return registeredAt_;
}

size_t Forwarder::Pairs() const {
  std::lock_guard l(mu_);
  return pairs_;
}

void Forwarder::Go(std::function<void()> fn) {
  std::lock_guard l(mu_);
  // Checked under the lock that guards threads_, so no thread can be added after Close has
  // collected them for joining.
  if (closed_) return;
  threads_.emplace_back(std::move(fn));
}

void Forwarder::Accept() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;
    {
      std::lock_guard l(mu_);
      // Close may already have emptied conns_, so a connection accepted this late has to be shut
      // here.
      if (closed_) {
        (void)(*c)->Close();
        return;
      }
      conns_.push_back(*c);
    }
    Go([this, c = *c] { Serve(c); });
  }
}

void Forwarder::Serve(net::ConnPtr c) {
  auto reader = conn::NewMessageReader(key_, platform::GetSettings().cipherSalt, c);
  if (!reader.ok()) return (void)c->Close();
  auto header = (*reader)->ReadMessage();
  message::ForwarderRegistRequest reg;
  if (!header.ok() || header->message.Path != "/forwarder/regist" ||
      !(*reader)->ReadData(reg).ok() || reg.Id.empty()) {
    (void)c->Close();
    return;
  }
  {
    std::lock_guard l(mu_);
    registrations_++;
    registeredAt_.push_back(std::chrono::steady_clock::now());
  }
  switch (opts_.mode) {
    case ForwarderMode::kRefuse:
      break;
    case ForwarderMode::kNeverPair: {
      // Held until the device gives up.
      uint8_t b[256];
      while (c->Read(b).ok()) {
      }
      break;
    }
    case ForwarderMode::kBusy: {
      std::string key = opts_.transKey ? opts_.transKey(header->message.FromUser) : "";
      // Without a transKey callback the key is empty, and the connection is closed with no answer.
      // Otherwise bytes 0 to 31, 32 to 39 and 40 to 55 are passed on as three separate parts.
      if (key.size() >= kKeyBlock) {
        const auto* k = reinterpret_cast<const uint8_t*>(key.data());
        auto enc = conn::NewSalsa20Conn(c, std::span(k, 32), std::span(k + 32, 8),
                                        std::span(k + 40, 16), platform::GetSettings().cipherSalt);
        message::ForwarderRegistResponse busy;
        busy.Status = "busy";
        (void)message::PackConnMessage(*enc, busy);
        uint8_t b[256];
        while (c->Read(b).ok()) {
        }
      }
      break;
    }
    case ForwarderMode::kPair: {
      net::ConnPtr other;
      {
        std::lock_guard l(mu_);
        // Two registrations with the same id and devices but equal `regist` values do not match;
        // both stay pending.
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
          return p.reg.Id == reg.Id && p.reg.Regist != reg.Regist &&
                 p.reg.FromDevice == reg.FromDevice && p.reg.ToDevice == reg.ToDevice;
        });
        if (it != pending_.end()) {
          other = it->conn;
          pending_.erase(it);
          pairs_++;
        } else if (pending_.size() < kMaxPending) {
          pending_.push_back({reg, c});
          return;  // the second registration's task joins it
        }
      }
      // Runs without mu_, since copying lasts as long as the pair does. With 1024 registrations
      // already waiting, an unmatched one arrives here with `other` null and is closed.
      if (other) Splice(c, other);
      break;
    }
  }
  (void)c->Close();
}

void Forwarder::Splice(net::ConnPtr a, net::ConnPtr b) {
  // One direction runs on an extra thread and the other on this one. Both must finish before
  // either connection is closed, as one side may end its sending while still receiving.
  std::thread back([this, a, b, rate = opts_.bytesPerSecond] { Pump(*a, *b, rate, carried_); });
  Pump(*b, *a, opts_.bytesPerSecond, carried_);
  back.join();
  (void)b->Close();
}

void Forwarder::Close() {
  std::vector<net::ConnPtr> conns;
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    // A repeated call returns at once, so the destructor may follow an explicit Close.
    if (closed_) return;
    closed_ = true;
  }
  if (listener_) (void)listener_->Close();
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
    pending_.clear();
  }
  for (auto& c : conns) (void)c->Close();
  {
    std::lock_guard l(mu_);
    // Taken out so that the joins run without mu_, which a thread that is still finishing may need
    // to lock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace larimo::service
