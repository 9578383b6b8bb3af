/*
 * Serves each stream that a sender opens on its own task in the same process. OpenStream makes
 * both ends of a connection, returns one and passes the other to Serve, which runs the exchange
 * and stores its status. The wait group counts running exchanges, so Wait returns once they have
 * ended.
 */
#include "testing/rsynclab/loopback.h"

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "utils/md5.h"

namespace larimo::rsynclab {

LoopbackReceiver::LoopbackReceiver(quarnexrsync::LinkUser user, StreamKind kind,
                                   quarnexrsync::ServerOptions opts)
    : user_(std::move(user)), kind_(kind), opts_(std::move(opts)) {
  if (kind_ == StreamKind::kTcp) {
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l) Fatal("rsynclab: cannot listen: " + l.error().message());
    listener_ = *l;
  }
}

LoopbackReceiver::~LoopbackReceiver() {
  // The serving tasks use this object's members, so they must end before it is destroyed.
  Wait();
  if (listener_) (void)listener_->Close();
}

Result<net::ConnPtr> LoopbackReceiver::OpenStream(const ContextPtr&) {
  if (failOpens_.load()) return NewError("link down");
  net::ConnPtr mine, theirs;
  if (kind_ == StreamKind::kPipe) {
    std::tie(mine, theirs) = net::Pipe();
  } else {
    std::lock_guard<std::mutex> lock(acceptMu_);
    LARIMO_ASSIGN_OR_RETURN(mine, net::DialTCP(listener_->Addr(), std::chrono::seconds(10)));
    LARIMO_ASSIGN_OR_RETURN(theirs, listener_->Accept());
  }
  ++opened_;
  // Counted before the task starts, so a Wait straight after OpenStream cannot miss it.
  wg_.Add();
  Go("rsynclab-serve", [this, theirs] { Serve(theirs); });
  return mine;
}

void LoopbackReceiver::Serve(net::ConnPtr conn) {
  utils::Md5 md5;
  Status st = quarnexrsync::RsyncServerConn(Context::Background(), conn, md5, taskManager_.load(),
                                            user_, opts_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(st);
  }
  wg_.Done();
}

void LoopbackReceiver::Wait() { wg_.Wait(); }

std::vector<Status> LoopbackReceiver::Results() {
  std::lock_guard<std::mutex> lock(mu_);
  return results_;
}

}  // namespace larimo::rsynclab
