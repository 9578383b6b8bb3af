/*
 * Gives the records for echo and ping, network addresses, NAT results and forwarders their
 * protobuf layout, and turns a NAT type code into text. A record takes its layout from a Schema
 * specialization and its functions from the matching LARIMO_MESSAGE_OPERATIONS line at the end, so
 * both are needed for a new one. Entries differ in how a value may be shown: Field is plain,
 * SecretField hides it, and RedactedField passes it to a given function. Apart from the two error
 * objects, the data here is compile-time constant.
 */
#include "message/transport.h"

#include <iterator>

#include "message/codec.h"

namespace larimo::message {

// C++ leaves the start-up order between source files open, so a static initializer in another file
// cannot count on this object being built yet. Decoding of these records belongs after start-up.
const Error ErrInvalidLengthTransport =
    NewError("proto: negative length found during unmarshaling");
const Error ErrIntOverflowTransport = NewError("proto: integer overflow");

// The returned view points at string literals, which live as long as the program, so a caller may
// keep it without copying.
std::string_view UdpNatTypeText(int32_t code) {
  // The position in the table is the code: 0 is "Test failed", 4 is "Full cone NAT" and 8 is the
  // last. Inserting or sorting texts would give existing codes the wrong meaning; a new one goes
  // at the end.
  static constexpr std::string_view kTexts[] = {
      "Test failed",          "Unexpected response from the STUN server",
      "Not behind a NAT",     "UDP is blocked",
      "Full cone NAT",        "Symetric NAT",
      "Restricted NAT",       "Port restricted NAT",
      "Symetric UDP firewall"};
  // The code is signed, so both ends need a test: a negative index would read before the table.
  // Casting the size keeps the comparison between signed values. With nine texts, -1 and 9 both
  // give "Unknown", while 8 is still looked up.
  if (code < 0 || code >= static_cast<int32_t>(std::size(kTexts))) return "Unknown";
  return kTexts[code];
}

namespace internal {

template <>
struct Schema<EchoResponse> {
  static constexpr std::string_view kName = "EchoResponse";
  // Points to the transport pair. A schema brought over from the session records has to change
  // these two names, or its decode failures would be reported with the session errors.
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &EchoResponse::Status, "Status", "status"),
                      Field(2, &EchoResponse::RequestAddr, "RequestAddr", "requestAddr"),
                      Field(3, &EchoResponse::LocalAddr, "LocalAddr", "localAddr"));
};

template <>
struct Schema<PingRequest> {
  static constexpr std::string_view kName = "PingRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // If a second field is added, it needs a number of its own. Peers that know only number 1 then
  // treat it as unknown, so they can still read TargetAddr.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &PingRequest::TargetAddr, "TargetAddr", "targetAddr"));
};

template <>
struct Schema<NetInfo> {
  static constexpr std::string_view kName = "NetInfo";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // Addresses and ports are separate entries, and their numbers do not keep one distance: 1 goes
  // with 5, 2 with 6 and 3 with 7, but UdpIp at 4 goes with UdpPort at 9, since 8 is UdpNatType.
  // Code that fills this record has to pair them by name. Up to number 15 a protobuf tag fits in
  // one byte, as 15 * 8 + 7 = 127, so there is room for more fields at that cost.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &NetInfo::LocalIpv4, "LocalIpv4", "localIpv4"),
                      Field(2, &NetInfo::ExternalIpv4, "ExternalIpv4", "externalIpv4"),
                      Field(3, &NetInfo::ExternalIpv6, "ExternalIpv6", "externalIpv6"),
                      Field(4, &NetInfo::UdpIp, "UdpIp", "udpIp"),
                      Field(5, &NetInfo::LocalPort, "LocalPort", "localPort"),
                      Field(6, &NetInfo::ExternalIpv4Port, "ExternalIpv4Port", "externalIpv4Port"),
                      Field(7, &NetInfo::ExternalIpv6Port, "ExternalIpv6Port", "externalIpv6Port"),
                      Field(8, &NetInfo::UdpNatType, "UdpNatType", "udpNatType"),
                      Field(9, &NetInfo::UdpPort, "UdpPort", "udpPort"));
};

template <>
struct Schema<NatConnectedResponse> {
  static constexpr std::string_view kName = "NatConnectedResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // ForwarderRegistResponse and ForwarderKeepalive also have Status alone at number 1. Protobuf
  // bytes carry no record name, so the receiver must know from the exchange which type to decode;
  // a mix-up between these may go unnoticed.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &NatConnectedResponse::Status, "Status", "status"));
};

template <>
struct Schema<UdpCandicate> {
  static constexpr std::string_view kName = "UdpCandicate";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // Json is one value to the schema, which gives no layout for its content. Malformed JSON
  // therefore shows up where the text is parsed, not when this record is decoded.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &UdpCandicate::Initial, "Initial", "initial"),
                      Field(2, &UdpCandicate::Json, "Json", "json"));
};

template <>
struct Schema<FetchForwarderRequest> {
  static constexpr std::string_view kName = "FetchForwarderRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // The two sides alternate: 1 and 3 describe the sender's side, 2 and 4 the target's. A field
  // added to one side takes 5 or higher, because shifting the present numbers would break peers
  // that use them.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &FetchForwarderRequest::FromDeviceId, "FromDeviceId", "fromDeviceId"),
      Field(2, &FetchForwarderRequest::ToDeviceId, "ToDeviceId", "toDeviceId"),
      Field(3, &FetchForwarderRequest::FromNetInfo, "FromNetInfo", "fromNetInfo"),
      Field(4, &FetchForwarderRequest::ToNetInfo, "ToNetInfo", "toNetInfo"));
};

template <>
struct Schema<ForwarderInfo> {
  static constexpr std::string_view kName = "ForwarderInfo";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // ServerKey is hidden while ServerAddr stays readable, so printed text can still tell which
  // forwarder is meant.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ForwarderInfo::ServerAddr, "ServerAddr", "serverAddr"),
                      SecretField(2, &ForwarderInfo::ServerKey, "ServerKey", "serverKey"));
};

template <>
struct Schema<FetchForwarderResponse> {
  static constexpr std::string_view kName = "FetchForwarderResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &FetchForwarderResponse::Status, "Status", "status"),
                      Field(2, &FetchForwarderResponse::Forwarders, "Forwarders", "forwarders"));
};

template <>
struct Schema<ForwarderRegistRequest> {
  static constexpr std::string_view kName = "ForwarderRegistRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // Regist is number 4 here but 1 in ForwarderOverTcp. An equal name in two records does not imply
  // an equal number, so look it up in the record's own tuple.
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ForwarderRegistRequest::Id, "Id", "id"),
                      Field(2, &ForwarderRegistRequest::FromDevice, "FromDevice", "fromDevice"),
                      Field(3, &ForwarderRegistRequest::ToDevice, "ToDevice", "toDevice"),
                      Field(4, &ForwarderRegistRequest::Regist, "Regist", "regist"));
};

template <>
struct Schema<ForwarderRegistResponse> {
  static constexpr std::string_view kName = "ForwarderRegistResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ForwarderRegistResponse::Status, "Status", "status"));
};

template <>
struct Schema<ForwarderOverTcp> {
  static constexpr std::string_view kName = "ForwarderOverTcp";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ForwarderOverTcp::Regist, "Regist", "regist"),
                      Field(2, &ForwarderOverTcp::Forwarder, "Forwarder", "forwarder"));
};

template <>
struct Schema<ForwarderConnect> {
  static constexpr std::string_view kName = "ForwarderConnect";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // RedactedField takes one argument more than SecretField: the function that makes the form of
  // the value to show. SwapClientRequest treats its Name with the same RedactTokenPrefix, so a
  // change of that function belongs in both places; otherwise one record could show what the other
  // hides.
  static constexpr auto kFields =
      std::make_tuple(RedactedField(1, &ForwarderConnect::Name, "Name", "name", RedactTokenPrefix),
                      Field(2, &ForwarderConnect::Addr, "Addr", "addr"));
};

template <>
struct Schema<ForwarderConnectResponse> {
  static constexpr std::string_view kName = "ForwarderConnectResponse";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // The secret mark is set entry by entry and does not follow from the member's name or type.
  // ForwarderKey is hidden because of this line alone, whatever is done for ServerKey in
  // ForwarderInfo.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &ForwarderConnectResponse::Status, "Status", "status"),
      SecretField(2, &ForwarderConnectResponse::ForwarderKey, "ForwarderKey", "forwarderKey"));
};

template <>
struct Schema<ForwarderKeepalive> {
  static constexpr std::string_view kName = "ForwarderKeepalive";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  static constexpr auto kFields =
      std::make_tuple(Field(1, &ForwarderKeepalive::Status, "Status", "status"));
};

template <>
struct Schema<SwapClientRequest> {
  static constexpr std::string_view kName = "SwapClientRequest";
  static constexpr FileErrors kErrors = {&ErrInvalidLengthTransport, &ErrIntOverflowTransport};
  // Name is number 2 here, after Id, but number 1 in ForwarderConnect, so the two records cannot
  // be read as each other.
  static constexpr auto kFields = std::make_tuple(
      Field(1, &SwapClientRequest::Id, "Id", "id"),
      RedactedField(2, &SwapClientRequest::Name, "Name", "name", RedactTokenPrefix));
};

}  // namespace internal

// The lines keep the order of the schemas above, which makes a forgotten record easy to spot.
LARIMO_MESSAGE_OPERATIONS(EchoResponse)
LARIMO_MESSAGE_OPERATIONS(PingRequest)
LARIMO_MESSAGE_OPERATIONS(NetInfo)
LARIMO_MESSAGE_OPERATIONS(NatConnectedResponse)
LARIMO_MESSAGE_OPERATIONS(UdpCandicate)
LARIMO_MESSAGE_OPERATIONS(FetchForwarderRequest)
LARIMO_MESSAGE_OPERATIONS(ForwarderInfo)
LARIMO_MESSAGE_OPERATIONS(FetchForwarderResponse)
LARIMO_MESSAGE_OPERATIONS(ForwarderRegistRequest)
LARIMO_MESSAGE_OPERATIONS(ForwarderRegistResponse)
LARIMO_MESSAGE_OPERATIONS(ForwarderOverTcp)
LARIMO_MESSAGE_OPERATIONS(ForwarderConnect)
LARIMO_MESSAGE_OPERATIONS(ForwarderConnectResponse)
LARIMO_MESSAGE_OPERATIONS(ForwarderKeepalive)
LARIMO_MESSAGE_OPERATIONS(SwapClientRequest)

}  // namespace larimo::message
