// One end of a file transfer as its own process, for tests that kill an end mid-transfer.
//
//   rsync_endpoint receive ROOT TOKEN
//     serves transfer streams on a loopback TCP port for the user TOKEN whose one root is
//     ROOT; prints "listening ADDR" once ready; a line "wait" on its standard input makes it
//     print "idle" once no exchange is being served; ends when its standard input closes.
//   rsync_endpoint send ADDR SOURCE DEST
//     sends SOURCE to DEST over streams to ADDR; prints "sent N" whenever another 256 KiB
//     went out, then "done start=S direct=D literal=L copies=C delta=0|1" (exit 0) or
//     "error TEXT" (exit 1).
//   rsync_endpoint senddir ADDR SOURCE DEST TOKEN
//     sends the folder SOURCE to DEST as TOKEN's folder job, its streams to ADDR; prints
//     "sent N" as above, then "done bytes=B" with every byte written to the receiver
//     (exit 0) or "error TEXT" (exit 1).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "quarnexrsync/dir_transfer.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/sender.h"
#include "quarnexrsync/server.h"
#include "quarnexrsync/task_manager.h"
#include "utils/md5.h"

namespace {

using namespace larimo;

constexpr uint64_t kReportEvery = 256 * 1024;  // bytes

std::atomic<uint64_t> sentBytes{0};
std::mutex servingMu;
std::condition_variable servingCv;
int serving = 0;  // guarded by servingMu
std::atomic<uint64_t> reported{0};

class CountingConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  using Writer::Write;
  Status Write(Bytes data) override {
    Status st = inner_->Write(data);
    if (st) {
      const uint64_t total = sentBytes.fetch_add(data.size()) + data.size();
      uint64_t last = reported.load();
      if (total - last >= kReportEvery && reported.compare_exchange_strong(last, total)) {
        std::printf("sent %llu\n", static_cast<unsigned long long>(total));
        std::fflush(stdout);
      }
    }
    return st;
  }
};

class TcpFactory final : public quarnexrsync::StreamFactory {
 public:
  explicit TcpFactory(std::string addr) : addr_(std::move(addr)) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr&) override {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(addr_, std::chrono::seconds(10)));
    return net::ConnPtr(std::make_shared<CountingConn>(c));
  }

 private:
  std::string addr_;
};

// A folder job's streams: every one to the receiver's address, whoever they are for.
class TcpTransport final : public quarnexrsync::RsyncTransport {
 public:
  explicit TcpTransport(std::string addr) : factory_(std::move(addr)) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view, std::string_view,
                                  int) override {
    return factory_.OpenStream(ctx);
  }

 private:
  TcpFactory factory_;
};

int Receive(const std::string& root, const std::string& token) {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) {
    std::printf("error %s\n", l.error().message().c_str());
    return 1;
  }
  quarnexrsync::LinkUser user{token, {root}};
  Go("endpoint-stdin", [] {
    char c;
    while (read(0, &c, 1) > 0) {
      if (c != '\n') continue;
      std::unique_lock<std::mutex> lock(servingMu);
      servingCv.wait(lock, [] { return serving == 0; });
      std::printf("idle\n");
      std::fflush(stdout);
    }
    _exit(0);
  });
  std::printf("listening %s\n", (*l)->Addr().c_str());
  std::fflush(stdout);
  for (;;) {
    auto conn = (*l)->Accept();
    if (!conn) return 1;
    {
      std::lock_guard<std::mutex> lock(servingMu);
      ++serving;
    }
    Go("endpoint-serve", [conn = *conn, user] {
      utils::Md5 md5;
      (void)quarnexrsync::RsyncServerConn(Context::Background(), conn, md5, nullptr, user);
      std::lock_guard<std::mutex> lock(servingMu);
      if (--serving == 0) servingCv.notify_all();
    });
  }
}

int Send(const std::string& addr, const std::string& source, const std::string& dest) {
  TcpFactory factory(addr);
  utils::Md5 md5;
  auto whole = fs::NewBasicFilesystem("/");
  quarnexrsync::SendStats st;
  Status r = quarnexrsync::RsyncClientConn(Context::Background(), factory, md5, *whole, source,
                                           dest, "copy", nullptr, &st);
  if (!r) {
    std::printf("error %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("done start=%lld direct=%llu literal=%llu copies=%llu delta=%d\n",
              static_cast<long long>(st.startOffset),
              static_cast<unsigned long long>(st.directBytes),
              static_cast<unsigned long long>(st.literalBytes),
              static_cast<unsigned long long>(st.copies), st.delta ? 1 : 0);
  return 0;
}

int SendDir(const std::string& addr, const std::string& source, const std::string& dest,
            const std::string& token) {
  // A receiver that is gone stops the copy after three files; the pause between them would
  // only make the tests that kill it wait.
  quarnexrsync::dirTransferLimits().networkPause = std::chrono::milliseconds(100);
  auto mgr = quarnexrsync::NewRsyncTaskManager(
      Context::Background(), std::make_shared<TcpTransport>(addr), nullptr, nullptr);
  message::JobInfo info;
  info.Key = "rsync:/receiver/root" + source;
  info.BasicInfo = std::make_shared<message::JobBasicInfo>();
  info.BasicInfo->UserToken = token;
  info.BasicInfo->ToDevice = "receiver";
  auto job = std::make_shared<quarnexrsync::RsyncDirJob>(source, dest, "copy", info);
  Status st = mgr->AddJob(job);
  if (st) {
    job->Closed().Wait();
    if (Error e = job->Err()) st = e;
  }
  if (!st) {
    std::printf("error %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("done bytes=%llu\n", static_cast<unsigned long long>(sentBytes.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 4) return Receive(argv[2], argv[3]);
  if (mode == "send" && argc == 5) return Send(argv[2], argv[3], argv[4]);
  if (mode == "senddir" && argc == 6) return SendDir(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: rsync_endpoint receive ROOT TOKEN | send ADDR SOURCE DEST | "
               "senddir ADDR SOURCE DEST TOKEN\n");
  return 2;
}
