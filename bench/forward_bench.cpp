// A download of a large file of device B through device A's local HTTP API (forwarding over
// a transport stream, through A's HTTP cache, which passes answers this large through
// unstored), beside the same request written by hand on one transport stream from A to B.
// Both devices run in this process on loopback; runs are interleaved and the medians
// compared. Forwarding should keep at least 0.8 of the bare stream.
//
//   forward_bench [--size-mib N] [--runs N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/net/tcp.h"
#include "bench/bench_util.h"
#include "lib/http/client.h"
#include "testing/lab/inprocess.h"
#include "testing/service/fixture.h"
#include "transport/transport.h"

namespace {

using namespace larimo;

constexpr double kGoal = 0.8;
constexpr size_t kReadBuf = 256 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "forward_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads an answer's body to its end; the byte count, or dies.
int64_t Drain(http::Response& resp) {
  std::vector<uint8_t> buf(kReadBuf);
  int64_t n = 0;
  for (;;) {
    auto got = resp.body->Read(MutableBytes(buf.data(), buf.size()));
    if (!got.ok()) {
      if (!Is(got.error(), ErrEOF)) Die("reading the body: " + got.error().message());
      break;
    }
    n += static_cast<int64_t>(*got);
  }
  (void)resp.body->Close();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMib = 1024;
  int runs = bench::kMinRuns;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMib = std::atoll(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  const int64_t size = sizeMib << 20;

  auto started = lab::InProcessLab::Start();
  if (!started.ok()) Die("lab: " + started.error().message());
  auto lab = std::move(*started);
  auto& A = lab->Device(0);
  auto& B = lab->Device(1);
  auto login =
      A.app->GetUserService()->PhoneLogin(service::kDemoPhone, service::kDemoPassword, false);
  if (!login.ok()) Die("log-in: " + login.error().message());
  std::string session = (*login)->SessionId;
  auto token = A.app->GetUserService()->GetDeviceToken(session, B.deviceId);
  if (!token.ok() || token->empty()) Die("no device token for B");

  // The big file lives in B's cache root, inside the lab's folder, and goes with it.
  auto explorer = B.app->GetDeviceService()->GetExplorer(lab->UserToken());
  if (!explorer.ok()) Die("B has no explorer");
  std::string path = (*explorer)->RootPaths()->at("cache").AbsPath + "/big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 509);
    for (int64_t i = 0; i < sizeMib; ++i) out.write(block.data(), block.size());
    if (!out) Die("writing the file");
  }
  const std::string target = "/fileserve/" + B.deviceId + "/cache/big.bin";

  auto throughA = [&] {
    int64_t n = 0;
    double s = bench::Seconds([&] {
      auto c = net::DialTCP(A.listenAddr, std::chrono::seconds(5));
      if (!c.ok()) Die("dial A: " + c.error().message());
      auto req = *http::NewRequest("GET", target);
      req.host = A.listenAddr;
      req.header.Set("SESSIONID", session);
      auto resp = http::RoundTrip(*c, req);
      if (!resp.ok()) Die("through A: " + resp.error().message());
      n = Drain(*resp);
    });
    if (n != size) Die("through A: short body");
    return static_cast<double>(n) / (1 << 20) / s;
  };
  auto oneStream = [&] {
    int64_t n = 0;
    double s = bench::Seconds([&] {
      auto stream = A.app->DeviceTransport()->OpenStream(Context::Background(), lab->UserToken(),
                                                         B.deviceId, message::DeviceTypeUser, 0xFF);
      if (!stream.ok()) Die("stream: " + stream.error().message());
      auto req = *http::NewRequest("GET", target);
      req.host = B.listenAddr;
      req.header.Set("DEVICETOKEN", *token);
      auto resp = http::RoundTrip(*stream, req);
      if (!resp.ok()) Die("on the stream: " + resp.error().message());
      n = Drain(*resp);
    });
    if (n != size) Die("on the stream: short body");
    return static_cast<double>(n) / (1 << 20) / s;
  };

  auto c = bench::Interleave(runs, throughA, oneStream);
  c.Print("download of " + std::to_string(sizeMib) + " MiB of device B", "MiB/s", "through A's API",
          "one stream A->B", kGoal);
  ::unlink(path.c_str());
  return c.Passes(kGoal) ? 0 : 2;
}
