// The header of every request of the message protocol: it names the route by `Action` and
// `Path`; a body record or raw data follows as the route requires.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "message/message_body.h"

namespace larimo::message {

// The request id that every Message this process builds carries. Drawn once, on first use,
// from the process-wide generator (a non-negative 31-bit number) and never changed.
uint32_t ProcessRequestId();

// Errors of the decoder of "msg.proto" (the other schema files have their own pair).
extern const Error ErrInvalidLengthMsg;  // "proto: negative length found during unmarshaling"
extern const Error ErrIntOverflowMsg;    // "proto: integer overflow"

// `FromUser` is the token of the user on whose behalf the request is made; `Extra` holds the
// route's named parameters. String() shows neither `FromUser` nor `AccessToken`, and of
// `Extra` only the values of parameters that name devices, addresses and connections.
class Message final : public MessageBody {
 public:
  uint32_t RequestId = 0;
  std::string Path;
  std::string Action;
  std::string Version;
  std::string FromUser;
  std::string AccessToken;
  std::map<std::string, std::string> Extra;
  std::string XXX_unrecognized;  // unknown fields met while decoding, re-sent verbatim

  uint32_t GetRequestId() const { return RequestId; }
  const std::string& GetPath() const { return Path; }
  const std::string& GetAction() const { return Action; }
  const std::string& GetVersion() const { return Version; }
  const std::string& GetFromUser() const { return FromUser; }
  const std::string& GetAccessToken() const { return AccessToken; }
  const std::map<std::string, std::string>& GetExtra() const { return Extra; }

  LARIMO_MESSAGE_DECLARE_OPERATIONS(Message)
};

}  // namespace larimo::message
