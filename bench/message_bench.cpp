// Encoding and decoding of a request header (Message) and of a registration answer carrying ten
// users (DeviceRegistResponse), with our codec and with libprotobuf's generated classes of the
// same schema files, interleaved run by run; prints the medians (ns per record) and the ratio.
// Each side makes a fresh buffer or record per operation, as the framings do.
//
//   message_bench [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "message/msg.h"
#include "message/session.h"
#include "msg.pb.h"
#include "session.pb.h"

namespace {

using larimo::bench::Better;
using larimo::bench::Comparison;
using larimo::bench::Interleave;
using larimo::bench::Seconds;
namespace message = larimo::message;

constexpr double kGoal = 0.90;  // ours keeps at least 90% of libprotobuf's speed

template <typename T>
void Keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

message::Message MakeHeader() {
  message::Message m;
  m.RequestId = 1298498081;
  m.Path = "/transport/quick_connect";
  m.Action = "POST";
  m.Version = "0.2.57";
  m.FromUser = "6f1c2a8e-4b7d-4c1e-9a55-0d3f2b7e9c41";
  m.Extra["targetAddr"] = "192.168.31.20:8896";
  m.Extra["id"] = "QwErTyUiOp-1b6f0e1e-3c1d-4e8e-a0b5-9f2d7a6c3e11";
  return m;
}

message::DeviceRegistResponse MakeRegistration() {
  message::DeviceRegistResponse r;
  r.ServerKey = std::string(56, 'K');
  r.ExternalIpv4 = "203.0.113.77";
  for (int i = 0; i < 10; ++i) {
    message::DeviceUser& u = r.DeviceUsers.emplace_back();
    u.UserId = 100000 + i;
    u.UserToken = "6f1c2a8e-4b7d-4c1e-9a55-0d3f2b7e9c" + std::to_string(10 + i);
    u.UserAddr = "relay-" + std::to_string(i) + ".example.net:7443";
    u.TransKey = std::string(56, static_cast<char>('a' + i));
    u.DeviceToken = std::string(64, 't');
    u.DeviceHash = std::string(64, 'h');
    const char* roots[][2] = {
        {"private", "个人空间"}, {"share", "家庭空间"}, {"usb0", "USB"}, {"cache", "cache"}};
    for (const auto& root : roots) {
      message::DeviceRoot d;
      d.Name = root[0];
      d.DisplayName = root[1];
      d.AbsPath = "C:\\Users\\someone\\larimo\\" + u.UserToken + "\\" + root[0];
      u.RootPaths[root[0]] = d;
    }
  }
  return r;
}

// ns per operation of `op` repeated `n` times.
template <typename F>
double NsPerOp(int n, F&& op) {
  return Seconds([&] {
           for (int i = 0; i < n; ++i) op();
         }) *
         1e9 / n;
}

template <typename Ours, typename Theirs>
bool Compare(const char* name, const Ours& ours, int n, int runs) {
  std::string bytes = ours.Marshal().value();
  Theirs theirs;
  Ours back;
  // Their map order is their hash order, so records are compared, not bytes.
  if (!theirs.ParseFromString(bytes) ||
      !back.Unmarshal(larimo::AsBytes(theirs.SerializeAsString())).ok() || !(back == ours)) {
    std::fprintf(stderr, "message_bench: %s: the two codecs disagree\n", name);
    std::exit(1);
  }

  Comparison enc = Interleave(
      runs,
      [&] {
        return NsPerOp(n, [&] {
          std::string out = ours.Marshal().value();
          Keep(out);
        });
      },
      [&] {
        return NsPerOp(n, [&] {
          std::string out = theirs.SerializeAsString();
          Keep(out);
        });
      },
      Better::kLower);
  enc.Print(std::string("encode ") + name + " (" + std::to_string(bytes.size()) + " bytes)", "ns",
            "ours", "libprotobuf", kGoal);

  Comparison dec = Interleave(
      runs,
      [&] {
        return NsPerOp(n, [&] {
          Ours m;
          if (!m.Unmarshal(larimo::AsBytes(bytes)).ok()) std::abort();
          Keep(m);
        });
      },
      [&] {
        return NsPerOp(n, [&] {
          Theirs m;
          if (!m.ParseFromString(bytes)) std::abort();
          Keep(m);
        });
      },
      Better::kLower);
  dec.Print(std::string("decode ") + name, "ns", "ours", "libprotobuf", kGoal);
  return enc.Passes(kGoal) && dec.Passes(kGoal);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  bool ok = Compare<message::Message, protocol::Message>("Message", MakeHeader(), 200000, runs);
  ok &= Compare<message::DeviceRegistResponse, protocol::DeviceRegistResponse>(
      "DeviceRegistResponse, 10 users", MakeRegistration(), 10000, runs);
  return ok ? 0 : 2;
}
