/*
 * Passes connections between tasks without a socket, makes closing a listener a one-time event,
 * and relays two connections into each other. In MuxListener a single mutex guards the queue and
 * the flags; a PutConn sleeps on its own entry's condition variable, and Accept or Close wakes it.
 */
#include "conn/listeners.h"

#include "base/chan.h"
#include "base/task.h"

namespace larimo::conn {

const Error& ErrAlreadyDie = *new Error(NewError("already die"));

Status MuxListener::PutConn(net::ConnPtr c) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return ErrEOF;
  auto h = std::make_shared<Handover>();
  h->conn = std::move(c);
  waiting_.push_back(h);
  accept_cv_.notify_one();
  h->cv.wait(lock, [&] { return h->taken || closed_; });
  // Close empties the queue, so a connection not taken by then goes back to its caller.
  return h->taken ? Ok() : ErrEOF;
}

Result<net::ConnPtr> MuxListener::Accept() {
  std::unique_lock<std::mutex> lock(mu_);
  accept_cv_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return ErrEOF;
  std::shared_ptr<Handover> h = std::move(waiting_.front());
  waiting_.pop_front();
  h->taken = true;
  // PutConn cannot resume until this call releases mu_, and by then the connection has been moved
  // out. The entry is shared, so it outlives whichever side finishes first.
  h->cv.notify_one();
  return std::move(h->conn);
}

Status MuxListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrAlreadyDie;
  closed_ = true;
  for (const auto& h : waiting_) h->cv.notify_one();
  waiting_.clear();
  accept_cv_.notify_all();
  return Ok();
}

Status ClosedListener::Close() {
  {
    sync::WriteLock lock(*mu_);
    // Only the call that sets the flag goes on to l_->Close, which runs after the lock is
    // released.
    if (!die_.Set()) return ErrAlreadyDie;
  }
  return l_->Close();
}

void Proxy2Streams(net::ConnPtr first, net::ConnPtr second) {
  // Room for two values lets the later copy report after this function has returned; the shared
  // pointer keeps the channel alive until then.
  auto done = std::make_shared<Chan<int>>(2);
  auto pump = [done](net::ConnPtr dst, net::ConnPtr src) {
    (void)Copy(*dst, *src, 32 * 1024);
    done->TrySend(1);
  };
  Go("proxy2streams", [pump, first, second] { pump(first, second); });
  Go("proxy2streams", [pump, first, second] { pump(second, first); });
  done->Recv();
}

}  // namespace larimo::conn
