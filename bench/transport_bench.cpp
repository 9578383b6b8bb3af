// One stream between two devices over the direct path, through the program's own code:
// device A (127.0.0.1) opens a stream to device B (127.0.0.2) with its transport, as a
// transfer or a forwarded request does, and downloads a file of B's through B's HTTP API on
// it. Beside it, in the same run and between the same two addresses, the encrypted
// connection (Salsa20 over plain TCP) carrying the same file's bytes from a plain read
// loop. Ours should keep at least 80% of the reference's throughput.
//
//   transport_bench [--size-mib N] [--runs N]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/tcp.h"
#include "bench/bench_util.h"
#include "conn/salsa20_conn.h"
#include "lib/http/client.h"
#include "message/link_records.h"
#include "platform/settings/settings.h"
#include "testing/lab/inprocess.h"

namespace {

using namespace larimo;

constexpr size_t kChunk = 64 * 1024;
constexpr double kGoal = 0.80;

// The lab's folder, which holds the big file; removed on every way out.
std::string g_labFolder;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
  if (!g_labFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_labFolder, ec);
  }
  std::exit(1);
}

double MiBPerSecond(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Writes `size` bytes of a repeating non-constant pattern.
void MakeFile(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("create " + path);
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  for (size_t done = 0; done < size; done += block.size()) {
    size_t n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
  }
  ::close(fd);
}

// Reads `body` to its end; the byte count.
size_t Drain(Reader& body) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) Die(n.error().message());
      return got;
    }
    got += *n;
  }
}

struct Setup {
  std::unique_ptr<lab::InProcessLab> lab;
  std::string file;   // on B
  std::string token;  // a device token for B
  size_t size = 0;
};

// A's stream to B carries one GET of the file; timed from opening the stream to the last
// byte.
double OursRun(Setup& s) {
  auto& a = s.lab->Device(0);
  auto& b = s.lab->Device(1);
  auto req = http::NewRequest("GET", "http://" + b.listenAddr + "/fileserve/" + b.deviceId +
                                         "/abs" + s.file + "?deviceToken=" + s.token);
  if (!req) Die(req.error().message());
  size_t got = 0;
  double t = bench::Seconds([&] {
    auto stream =
        a.app->GetTransport()->OpenStream(Context::Background(), s.lab->UserToken(), b.deviceId,
                                          message::DeviceTypeUser, message::kAccessAll);
    if (!stream) Die("open stream: " + stream.error().message());
    auto resp = http::RoundTrip(*stream, *req);
    if (!resp) Die("request: " + resp.error().message());
    if (resp->status != 200) Die("status " + std::to_string(resp->status));
    got = Drain(*resp->body);
    (void)resp->body->Close();
  });
  if (got != s.size) Die("short download: " + std::to_string(got));
  return MiBPerSecond(got, t);
}

// The encrypted connection from B's address to A's reader, B reading the file in
// 64 KiB pieces and writing each.
double ReferenceRun(Setup& s) {
  auto ln = net::ListenTCP(s.lab->Device(1).ip + ":0");
  if (!ln) Die(ln.error().message());
  std::string block(56, 'k');
  std::string salt = platform::GetSettings().cipherSalt;
  size_t got = 0;
  double t = bench::Seconds([&] {
    std::thread server([&] {
      auto c = (*ln)->Accept();
      if (!c) Die(c.error().message());
      auto enc = conn::NewSalsa20ConnFromBlock(*c, block, salt);
      if (!enc) Die(enc.error().message());
      int fd = ::open(s.file.c_str(), O_RDONLY);
      if (fd < 0) Die("open " + s.file);
      std::vector<uint8_t> buf(kChunk);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (!(*enc)->Write(Bytes(buf.data(), static_cast<size_t>(n)))) Die("reference write");
      }
      ::close(fd);
      (void)(*enc)->Close();
    });
    auto c = net::DialTCP((*ln)->Addr(), std::chrono::seconds(5));
    if (!c) Die(c.error().message());
    auto enc = conn::NewSalsa20ConnFromBlock(*c, block, salt);
    if (!enc) Die(enc.error().message());
    got = Drain(**enc);
    server.join();
    (void)(*enc)->Close();
  });
  (void)(*ln)->Close();
  if (got != s.size) Die("short reference: " + std::to_string(got));
  return MiBPerSecond(got, t);
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 256;
  int runs = bench::kMinRuns;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib") sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  Setup s;
  s.size = sizeMiB << 20;
  auto lab = lab::InProcessLab::Start();
  if (!lab) Die("lab: " + lab.error().message());
  s.lab = std::move(*lab);
  auto& a = s.lab->Device(0);
  auto& b = s.lab->Device(1);
  g_labFolder = std::filesystem::path(b.root).parent_path().string();
  std::filesystem::create_directories(b.root + "/files");
  s.file = b.root + "/files/bench.bin";
  MakeFile(s.file, s.size);
  // A logged in before B existed: its list of the user's devices is fetched anew.
  if (auto st = a.app->GetUserService()->DeviceListReset(); !st) Die(st.error().message());
  auto token = a.app->GetUserService()->GetDeviceToken("", b.deviceId);
  if (!token || token->empty()) Die("no device token for B");
  s.token = *token;

  // The first stream runs the connect race; the measured ones reuse the stored path.
  auto first =
      a.app->GetTransport()->OpenStream(Context::Background(), s.lab->UserToken(), b.deviceId,
                                        message::DeviceTypeUser, message::kAccessAll);
  if (!first) Die("connect: " + first.error().message());
  (void)(*first)->Close();
  bool direct = false;
  for (const auto& c : a.app->GetTransport()->LinkStatus()) {
    for (const auto& p : c->Peers) direct = direct || (p.Online && p.PeerType < 3);
  }
  if (!direct) Die("no direct path between the devices");

  auto c = bench::Interleave(
      runs, [&] { return OursRun(s); }, [&] { return ReferenceRun(s); });
  c.Print("one stream A->B over the direct path, " + std::to_string(sizeMiB) + " MiB file", "MiB/s",
          "transport+http", "salsa20 tcp", kGoal);
  std::filesystem::remove(s.file);
  return 0;
}
