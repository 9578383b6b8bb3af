#include "conn/listeners.h"

#include "base/task.h"

namespace larimo::conn {

const Error ErrAlreadyDie = Error::New("already die");

Status MuxListener::PutConn(net::ConnPtr c) {
  if (die_.IsSet()) return ErrEOF;
  // Close closes the channel, which hands a waiting connection back to its sender.
  return conns_.Send(std::move(c)) ? Ok() : ErrEOF;
}

Result<net::ConnPtr> MuxListener::Accept() {
  if (die_.IsSet()) return ErrEOF;
  std::optional<net::ConnPtr> got = conns_.Recv();
  if (!got) return ErrEOF;
  return *got;
}

Status MuxListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!die_.Set()) return Error::New("already die");
  conns_.Close();
  return Ok();
}

Status ClosedListener::Close() {
  {
    sync::WriteLock lock(*mu_);
    if (!die_.Set()) return ErrAlreadyDie;
  }
  return l_->Close();
}

void Proxy2Streams(net::ConnPtr first, net::ConnPtr second) {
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
