// Feeds arbitrary bytes to the decoder of every record of the message protocol and to the
// length-prefixed framing reader. The first byte picks the record (and, when its high bit is
// set, the framing reader); the rest is the input. A record that decodes must encode to
// exactly Size() bytes and decode from those bytes to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "message/framing.h"
#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"

namespace {

using namespace larimo::message;

// Turns each fuzzer input into one check of one record type. The entry point uses the first byte
// to choose a type and a mode, and Run passes the remaining bytes to Decode for a round trip or to
// Unpack for a sequence of frames. Input that a decoder rejects is a normal outcome and just
// returns; only a broken round trip aborts, which the fuzzer reports as a crash. Readers and
// records are local, so no state here passes from one input to the next.
template <typename T>
void Decode(larimo::Bytes input) {
  T m;
  if (!m.Unmarshal(input).ok()) return;
  auto bytes = m.Marshal();
  // A record that was just decoded has to be encodable, so a Marshal error counts as a failure
  // too.
  if (!bytes.ok() || bytes->size() != m.Size()) std::abort();
  T again;
  // The two records are compared, not the bytes with the input, so an input that spells the same
  // record differently still passes.
  if (!again.Unmarshal(larimo::AsBytes(*bytes)).ok() || !(again == m)) std::abort();
  (void)m.String();
}

// Reads frames one after another from a single reader, so each starts where the last ended. The
// first failure, running out of input included, stops it, and 64 frames is the cap. Each frame
// gets a fresh record, so no fields carry over.
template <typename T>
void Unpack(larimo::Bytes input) {
  larimo::BytesReader r(input);
  for (int i = 0; i < 64; ++i) {
    T m;
    if (!UnpackConnMessage(r, m).ok()) return;
  }
}

// The mode is a run-time value, so both paths are instantiated for every record type listed below.
template <typename T>
void Run(bool framed, larimo::Bytes input) {
  framed ? Unpack<T>(input) : Decode<T>(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const bool framed = data[0] & 0x80;
  const larimo::Bytes in(data + 1, size - 1);
  // 0x83 gives framed with case 3, and 0x7F gives 127 % 35 = 22, unframed. The modulus must equal
  // the number of cases: a record added as case 35 is reached only once it becomes 36, and that
  // change also remaps saved inputs whose low seven bits are 35 or more.
  switch ((data[0] & 0x7F) % 35) {
    case 0:
      Run<Message>(framed, in);
      break;
    case 1:
      Run<DeviceRoot>(framed, in);
      break;
    case 2:
      Run<DeviceUser>(framed, in);
      break;
    case 3:
      Run<ProductChannel>(framed, in);
      break;
    case 4:
      Run<DeviceRegistRequest>(framed, in);
      break;
    case 5:
      Run<DeviceRegistResponse>(framed, in);
      break;
    case 6:
      Run<DeviceUserUpdate>(framed, in);
      break;
    case 7:
      Run<DeviceUpdateRequest>(framed, in);
      break;
    case 8:
      Run<DeviceUpdateResponse>(framed, in);
      break;
    case 9:
      Run<UserSessionCreateRequest>(framed, in);
      break;
    case 10:
      Run<UserSessionCreateResponse>(framed, in);
      break;
    case 11:
      Run<NetDeviceConnectRequest>(framed, in);
      break;
    case 12:
      Run<NetDeviceConnectResponse>(framed, in);
      break;
    case 13:
      Run<TargetDeviceData>(framed, in);
      break;
    case 14:
      Run<UserRecentAction>(framed, in);
      break;
    case 15:
      Run<CheckExternalAddr>(framed, in);
      break;
    case 16:
      Run<DeviceDiscovered>(framed, in);
      break;
    case 17:
      Run<SendSmsCode>(framed, in);
      break;
    case 18:
      Run<UserMessageNotify>(framed, in);
      break;
    case 19:
      Run<BisyncHostEncoder>(framed, in);
      break;
    case 20:
      Run<EchoResponse>(framed, in);
      break;
    case 21:
      Run<PingRequest>(framed, in);
      break;
    case 22:
      Run<NetInfo>(framed, in);
      break;
    case 23:
      Run<NatConnectedResponse>(framed, in);
      break;
    case 24:
      Run<UdpCandicate>(framed, in);
      break;
    case 25:
      Run<FetchForwarderRequest>(framed, in);
      break;
    case 26:
      Run<ForwarderInfo>(framed, in);
      break;
    case 27:
      Run<FetchForwarderResponse>(framed, in);
      break;
    case 28:
      Run<ForwarderRegistRequest>(framed, in);
      break;
    case 29:
      Run<ForwarderRegistResponse>(framed, in);
      break;
    case 30:
      Run<ForwarderOverTcp>(framed, in);
      break;
    case 31:
      Run<ForwarderConnect>(framed, in);
      break;
    case 32:
      Run<ForwarderConnectResponse>(framed, in);
      break;
    case 33:
      Run<ForwarderKeepalive>(framed, in);
      break;
    case 34:
      Run<SwapClientRequest>(framed, in);
      break;
  }
  return 0;
}
