/*
 * Opens a stream by checking that both ends speak this protocol at the same version. The server
 * writes first, its magic number and then its version, and the client reads each before answering.
 * The two functions mirror each other step by step; changing the order on one side alone could
 * leave both ends waiting to read.
 */
#include <array>

#include "ostrel/pkg/ostrel/version.h"
#include "ostrel/pkg/session/endpoint/remote/remote.h"

namespace larimo::ostrel::session::remote {

namespace {

constexpr std::array<uint8_t, 3> kServerMagic = {0x05, 0x27, 0x87};
constexpr std::array<uint8_t, 3> kClientMagic = {0x87, 0x27, 0x05};

Error TransportError(const Error& cause) { return Wrap(cause, "handshake transport error"); }

// Puts the failed step in the middle, as in "handshake transport error: unable to send server
// version: " followed by the cause.
Error TransportError(const Error& cause, std::string_view step) {
  return TransportError(Wrap(cause, std::string(step)));
}

// Exact equality: a peer that differs only in the patch number is refused.
bool Compatible(const ostrel::Version& v) {
  return v == ostrel::Version{kVersionMajor, kVersionMinor, kVersionPatch};
}

// Reads the peer's magic number; `who` names the peer ("server", "client").
Status ReceiveMagic(net::Conn& stream, const std::array<uint8_t, 3>& want, std::string_view who) {
  std::array<uint8_t, 3> got{};
  if (auto st = ReadFull(stream, got); !st) {
    return TransportError(st.error(), fmt::format("unable to receive {} magic number", who));
  }
  if (got != want) return TransportError(Errorf("{} magic number incorrect", who));
  return Ok();
}

}  // namespace

// One object shared by the whole process and returned by reference, so a change made by one caller
// is seen by later ones.
Timing& ProtocolTiming() {
  static Timing timing;
  return timing;
}

Status ServerHandshake(net::Conn& stream) {
  if (auto st = stream.Write(kServerMagic); !st) {
    return TransportError(st.error(), "unable to send server magic number");
  }
  LARIMO_RETURN_IF_ERROR(ReceiveMagic(stream, kClientMagic, "client"));
  if (auto st = SendVersion(stream); !st) {
    return TransportError(st.error(), "unable to send server version");
  }
  auto version = ReceiveVersion(stream);
  if (!version) return TransportError(version.error(), "unable to receive client version");
  if (!Compatible(*version)) return NewError("version mismatch");
  return Ok();
}

Status ClientHandshake(net::Conn& stream) {
  LARIMO_RETURN_IF_ERROR(ReceiveMagic(stream, kServerMagic, "server"));
  if (auto st = stream.Write(kClientMagic); !st) {
    return TransportError(st.error(), "unable to send client magic number");
  }
  auto version = ReceiveVersion(stream);
  if (!version) return TransportError(version.error(), "unable to receive server version");
  if (auto st = SendVersion(stream); !st) {
    return TransportError(st.error(), "unable to send client version");
  }
  // Compared only after sending, so the server also gets a version and can report the mismatch
  // itself.
  if (!Compatible(*version)) return NewError("version mismatch");
  return Ok();
}

}  // namespace larimo::ostrel::session::remote
