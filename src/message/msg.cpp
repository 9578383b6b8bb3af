/*
 * Ties the request header to the shared codec: a constexpr table links field numbers to members
 * and their text names, and the operations macro is applied once that table exists.
 */
#include "message/msg.h"

#include "base/random.h"
#include "message/codec.h"

namespace larimo::message {

const Error ErrInvalidLengthMsg = NewError("proto: negative length found during unmarshaling");
const Error ErrIntOverflowMsg = NewError("proto: integer overflow");

// The bound 2^31 is exclusive, so the largest draw is 2147483647 and the cast to 32 bits loses
// nothing.
uint32_t ProcessRequestId() {
  // A function-local static: drawn once, thread-safe, and read without a lock afterwards.
  static const uint32_t id = static_cast<uint32_t>(RandInt63n(int64_t{1} << 31));
  return id;
}

namespace internal {

template <>
struct Schema<Message> {
  static constexpr std::string_view kName = "Message";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthMsg, &ErrIntOverflowMsg};
  // The kind of entry decides what String() prints, so a field that can carry a credential needs
  // SecretField or RedactedField.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &Message::RequestId, "RequestId", "requestId"),
      Field(2, &Message::Path, "Path", "path"), Field(3, &Message::Action, "Action", "action"),
      Field(4, &Message::Version, "Version", "version"),
      SecretField(5, &Message::FromUser, "FromUser", "fromUser"),
      SecretField(6, &Message::AccessToken, "AccessToken", "accessToken"),
      RedactedField(7, &Message::Extra, "Extra", "extra", RedactRouteParam));
};

}  // namespace internal

LARIMO_MESSAGE_OPERATIONS(Message)

}  // namespace larimo::message
