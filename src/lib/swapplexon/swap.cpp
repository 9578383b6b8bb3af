/*
 * Moves open streams from a relay session to replacement connections while their users go on
 * reading and writing. SwapListener wraps each stream it opens or accepts on the session in a
 * SwapConn and keeps it by id; SwapClientConns moves the kept streams over, and SwapServerConn
 * gives one stream its replacement by id. In a SwapConn, setting swap_ starts the change: reads
 * stay on the relayed stream until it has ended, and writes look after the end of the relayed data
 * before using the replacement. Listener and stream have a lock each, taken in the order listener,
 * then stream.
 */
#include "lib/swapplexon/swap.h"

#include <vector>

#include "base/select.h"

namespace larimo::swapplexon {

// These errors are never freed, so they stay valid while the process exits.
const Error& ErrAlreadySwapped = *new Error(NewError("already swapped"));
const Error& ErrConnAlreadyClosed = *new Error(NewError("connection already closed"));
const Error& ErrNotFindConn = *new Error(NewError("not find conn"));

namespace {

// Holds a deadline as one integer of nanoseconds, with 0 for no deadline; FromCell turns it back.
int64_t ToCell(MonoTime t) {
  if (t == MonoTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

MonoTime FromCell(int64_t ns) {
  if (ns == 0) return MonoTime{};
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// ---- SwapConn ----

SwapConn::SwapConn(RelayedStream orig, bool isClient, std::weak_ptr<SwapConnListener> listener)
    : orig_(std::move(orig)), isClient_(isClient), listener_(std::move(listener)) {}

net::ConnPtr SwapConn::replacement() {
  // Returns a copy made under the lock, so the caller's connection stays alive even if swap_ is
  // reset afterwards.
  std::lock_guard l(mu_);
  return swap_;
}

bool SwapConn::IsClosed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool SwapConn::IsSwapped() { return replacement() != nullptr; }

Result<size_t> SwapConn::Read(MutableBytes buf) {
  net::ConnPtr swap;
  bool ended = false;
  {
    // The lock covers the snapshot only; holding it through a read that blocks would stall Close
    // and the swap itself.
    std::lock_guard l(mu_);
    swap = swap_;
    ended = orig_.die->IsSet();
  }
  if (ended && swap) return swap->Read(buf);
  auto r = orig_.conn->Read(buf);
  if (r.ok()) return r;
  // The relayed stream ended: what follows comes from the replacement, when there is one.
  {
    // Looked up again because the swap may have come while the read was blocked. Without both a
    // replacement and the end of the relayed stream, the read's own error is returned.
    std::lock_guard l(mu_);
    swap = swap_;
    ended = orig_.die->IsSet();
  }
  if (!ended || !swap) return r;
  return swap->Read(buf);
}

Status SwapConn::Write(Bytes data) {
  for (;;) {
    net::ConnPtr swap = replacement();
    if (!swap) {
      Status st = orig_.conn->Write(data);
      if (st.ok()) return st;
      // A swap took place meanwhile and the relayed data has ended: the whole buffer goes
      // to the replacement.
      if (IsSwapped() && writeEnded()) continue;
      return st;
    }
    if (writeEnded()) return swap->Write(data);
    // The accepting side does not wait: its end of data is what the requesting side waits for, and
    // if both waited, both would sit out kRelayedEndWait.
    if (!isClient_) {
      (void)orig_.conn->CloseWrite();
      return swap->Write(data);
    }
    // The requesting side ends its relayed data only after the far side's end has been
    // read here, or after kRelayedEndWait; a nearer write deadline ends the wait.
    MonoTime limit = net::DeadlineIn(kRelayedEndWait);
    MonoTime deadline = FromCell(writeDeadline_.load());
    const bool deadlineFirst = deadline != MonoTime{} && deadline < limit;
    if (deadlineFirst) limit = deadline;
    bool ended = false;
    Select()
        .On(*orig_.writeDie, [&] { ended = true; })
        .On(*orig_.die, [&] { ended = true; })
        .Until(limit, [] {})
        .Run();
    // Reaching the caller's deadline fails the write with nothing of `data` sent. Reaching
    // kRelayedEndWait is no error: the relayed direction is closed and the data goes to the
    // replacement.
    if (!ended && deadlineFirst) return ErrTimeout;
    if (!ended) (void)orig_.conn->CloseWrite();
    return swap->Write(data);
  }
}

Status SwapConn::CloseWrite() {
  Status st = orig_.conn->CloseWrite();
  if (net::ConnPtr swap = replacement()) return swap->CloseWrite();
  return st;
}

Status SwapConn::Close() {
  net::ConnPtr swap;
  {
    std::lock_guard l(mu_);
    // closed_ is set and swap_ read under one lock, so a replacement is either closed below or
    // refused by the swap methods.
    if (closed_) return Ok();
    closed_ = true;
    swap = swap_;
  }
  // Called with mu_ released: the listener's putBack takes this lock through IsClosed while
  // holding its own, so the opposite order could deadlock.
  if (auto l = listener_.lock()) l->CloseSwapConn(orig_.id);
  Status st = orig_.conn->Close();
  if (swap) return swap->Close();
  return st;
}

Status SwapConn::SetDeadline(MonoTime t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Status SwapConn::SetReadDeadline(MonoTime t) {
  // Stored before replacement() is asked, while doClientSwap sets swap_ before it loads the cell.
  // A deadline set during a swap therefore reaches the replacement by at least one of the two
  // ways.
  readDeadline_.store(ToCell(t));
  (void)orig_.conn->SetReadDeadline(t);
  if (net::ConnPtr swap = replacement()) (void)swap->SetReadDeadline(t);
  return Ok();
}

Status SwapConn::SetWriteDeadline(MonoTime t) {
  writeDeadline_.store(ToCell(t));
  (void)orig_.conn->SetWriteDeadline(t);
  if (net::ConnPtr swap = replacement()) (void)swap->SetWriteDeadline(t);
  return Ok();
}

std::string SwapConn::LocalAddr() const {
  std::lock_guard l(mu_);
  return swap_ ? swap_->LocalAddr() : orig_.conn->LocalAddr();
}

std::string SwapConn::RemoteAddr() const {
  std::lock_guard l(mu_);
  return swap_ ? swap_->RemoteAddr() : orig_.conn->RemoteAddr();
}

Status SwapConn::doClientSwap(
    net::ConnPtr replacement,
    const std::function<Status(uint32_t, const net::ConnPtr&)>& announce) {
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrConnAlreadyClosed;
    if (swap_) return ErrAlreadySwapped;
    // Claims the stream before the announcement, so a second swap gets ErrAlreadySwapped and a
    // Close meanwhile finds the replacement.
    swap_ = replacement;
  }
  if (Status st = announce(orig_.id, replacement); !st.ok()) {
    std::lock_guard l(mu_);
    // Gives the claim back, so that a later attempt can swap this stream.
    if (!closed_) swap_ = nullptr;
    return st;
  }
  if (MonoTime t = FromCell(readDeadline_.load()); t != MonoTime{}) {
    (void)replacement->SetReadDeadline(t);
  }
  if (MonoTime t = FromCell(writeDeadline_.load()); t != MonoTime{}) {
    (void)replacement->SetWriteDeadline(t);
  }
  return Ok();
}

Status SwapConn::doServerSwap(net::ConnPtr replacement) {
  std::lock_guard l(mu_);
  if (closed_) return ErrConnAlreadyClosed;
  if (swap_) return ErrAlreadySwapped;
  swap_ = std::move(replacement);
  return Ok();
}

// ---- SwapListener ----

Result<SwapConnPtr> SwapListener::keep(RelayedStream s, bool isClient) {
  // The stream refers back weakly, since conns_ owns it and a strong pointer would form a cycle.
  // The listener itself must be owned by a shared_ptr for this to work.
  auto c = std::make_shared<SwapConn>(s, isClient, weak_from_this());
  {
    std::lock_guard l(mu_);
    // Close may have emptied conns_ already; a stream added after that would not be closed with
    // the others.
    if (!closed_) {
      conns_[c->ID()] = c;
      return c;
    }
  }
  (void)s.conn->Close();
  return ErrConnAlreadyClosed;
}

Result<net::ConnPtr> SwapListener::OpenStream() {
  bool swapped = false;
  {
    std::lock_guard l(mu_);
    swapped = swapped_;
  }
  if (swapped) {
    if (auto p = processor_.lock()) {
      if (auto direct = p->OpenDirectSwapConn(name_); direct.ok()) return direct;
    }
    // With no direct connection to be had, this and later streams use the session until the next
    // SwapClientConns.
    std::lock_guard l(mu_);
    swapped_ = false;
  }
  auto s = sess_->OpenStream();
  if (!s.ok()) {
    (void)Close();
    return s.error();
  }
  LARIMO_ASSIGN_OR_RETURN(SwapConnPtr c, keep(std::move(*s), true));
  return net::ConnPtr(c);
}

Result<SwapConnPtr> SwapListener::AcceptStream() {
  auto s = sess_->AcceptStream();
  // Unlike OpenStream, a failure here closes just the session. Kept streams are closed by Close,
  // which IsClosed also runs once it finds the session closed.
  if (!s.ok()) {
    (void)sess_->Close();
    return s.error();
  }
  return keep(std::move(*s), false);
}

Status SwapListener::SwapClientConns(
    const std::function<Status(uint32_t, const net::ConnPtr&)>& announce) {
  std::vector<SwapConnPtr> taken;
  {
    // Taking the streams and setting swapped_ under one lock sends later OpenStream calls to the
    // direct path first.
    std::lock_guard l(mu_);
    for (auto& [id, c] : conns_) taken.push_back(c);
    conns_.clear();
    swapped_ = true;
  }
  // If the second of three streams fails, the second and third return to the map and the first
  // stays swapped. Closed streams are left out, since their CloseSwapConn call has already passed
  // and nothing would remove them.
  auto putBack = [&](size_t from) {
    std::lock_guard l(mu_);
    for (size_t j = from; j < taken.size(); j++) {
      if (!taken[j]->IsClosed()) conns_[taken[j]->ID()] = taken[j];
    }
    swapped_ = false;
  };
  auto p = processor_.lock();
  for (size_t i = 0; i < taken.size(); i++) {
    Result<net::ConnPtr> replacement =
        p ? p->OpenClientSwapConn(name_) : Result<net::ConnPtr>(ErrConnAlreadyClosed);
    if (!replacement.ok()) {
      putBack(i);
      return replacement.error();
    }
    if (Status st = taken[i]->doClientSwap(*replacement, announce); !st.ok()) {
      putBack(i);
      (void)(*replacement)->Close();
      return st;
    }
  }
  return Ok();
}

// The stream is found by id alone; the first argument is ignored.
Status SwapListener::SwapServerConn(std::string_view, uint32_t id, net::ConnPtr replacement) {
  SwapConnPtr c;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return ErrNotFindConn;
    c = it->second;
  }
  return c->doServerSwap(std::move(replacement));
}

void SwapListener::CloseSwapConn(uint32_t id) {
  std::lock_guard l(mu_);
  conns_.erase(id);
}

bool SwapListener::IsClosed() {
  {
    std::lock_guard l(mu_);
    if (closed_) return true;
  }
  // Asking has an effect: a closed session closes the listener too. mu_ is released first because
  // Close takes it.
  if (!sess_->IsClosed()) return false;
  (void)Close();
  return true;
}

Status SwapListener::Close() {
  std::map<uint32_t, SwapConnPtr> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    // Moved out because closing a stream calls CloseSwapConn, which takes mu_ and erases from
    // conns_; looping over conns_ under the lock would deadlock.
    conns.swap(conns_);
  }
  for (auto& [id, c] : conns) (void)c->Close();
  return sess_->Close();
}

}  // namespace larimo::swapplexon
