// A receiving device in the same process, for transfer tests and benchmarks: every stream
// the sender opens is served by RsyncServerConn for one link user, over an in-memory pipe or
// a loopback TCP connection. The routing message that a device link would carry first is
// left out: the streams speak the transfer protocol from the first byte.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/task.h"
#include "quarnexrsync/server.h"
#include "quarnexrsync/transport.h"

namespace larimo::rsynclab {

enum class StreamKind { kPipe, kTcp };

class LoopbackReceiver final : public quarnexrsync::StreamFactory {
 public:
  explicit LoopbackReceiver(quarnexrsync::LinkUser user, StreamKind kind = StreamKind::kPipe,
                            quarnexrsync::ServerOptions opts = {});
  // Waits for every exchange still served.
  ~LoopbackReceiver() override;

  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) override;

  // Waits until every exchange served so far has ended.
  void Wait();
  // The results of the exchanges that ended, in the order they ended.
  std::vector<Status> Results();
  int Opened() const { return opened_.load(); }
  // Fails every further OpenStream (a link that went away).
  void FailOpens(bool on) { failOpens_.store(on); }
  // Incoming transfers are reported to `mgr` from the next exchange on; null stops it.
  void SetTaskManager(quarnexrsync::RsyncTaskManager* mgr) { taskManager_.store(mgr); }

 private:
  void Serve(net::ConnPtr conn);

  quarnexrsync::LinkUser user_;
  StreamKind kind_;
  quarnexrsync::ServerOptions opts_;
  net::ListenerPtr listener_;
  std::mutex acceptMu_;  // one dial-and-accept at a time, so each dial gets its own peer
  WaitGroup wg_;
  std::mutex mu_;
  std::vector<Status> results_;  // guarded by mu_
  std::atomic<int> opened_{0};
  std::atomic<bool> failOpens_{false};
  std::atomic<quarnexrsync::RsyncTaskManager*> taskManager_{nullptr};
};

// The transport of a task manager whose every target device is `receiver`.
class LoopbackTransport final : public quarnexrsync::RsyncTransport {
 public:
  explicit LoopbackTransport(LoopbackReceiver& receiver) : receiver_(receiver) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view, std::string_view,
                                  int) override {
    return receiver_.OpenStream(ctx);
  }

 private:
  LoopbackReceiver& receiver_;
};

}  // namespace larimo::rsynclab
