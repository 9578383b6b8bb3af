/*
 * Maps access bits to path slots and writes the transport's link records as JSON. Unlike helpers
 * that drop empty values, the writers here keep false, zero and empty members, and write absent
 * nested records as null, so the set of members stays the same whatever the state. Status objects
 * nest client records, which nest shake info, peers and forwarders. The client records and the
 * records inside them can also be read back; the two outer status records are only written.
 */
#include "message/link_records.h"

#include "message/json_members.h"

namespace larimo::message {

// Expects a single bit, not a mask: the switch compares whole values, so 1 and 2 both give slot 0,
// but 3, their combination, gives -1. Callers holding a mask must test its bits one at a time.
int AccessSlot(AccessType bit) {
  switch (bit) {
    case AccessTypeLocalToRemoteByInnerTcp:
    case AccessTypeRemoteToLocalByInnerTcp:
      return 0;
    case AccessTypeLocalToRemoteByIpv4:
    case AccessTypeRemoteToLocalByIpv4:
      return 1;
    case AccessTypeLocalToRemoteByIpv6:
    case AccessTypeRemoteToLocalByIpv6:
      return 2;
    case AccessTypeP2PByUDP:
      return 3;
    case AccessTypeP2PByForwarder:
      return 4;
    // Also reached by AccessTypeServerRelayFirst (256) and by 0, so check for -1 before using the
    // result as an index.
    default:
      return -1;
  }
}

using jsonm::List;
using jsonm::Nullable;
using jsonm::ReadList;
using jsonm::ReadNested;

void TransportNetStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberBool("innerTcpPing", InnerTcpPing);
  w.MemberBool("ipv4Ping", Ipv4Ping);
  w.MemberBool("ipv6Ping", Ipv6Ping);
  w.EndObject();
}
Status TransportNetStatus::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Bool("innerTcpPing", &InnerTcpPing));
  LARIMO_RETURN_IF_ERROR(o.Bool("ipv4Ping", &Ipv4Ping));
  return o.Bool("ipv6Ping", &Ipv6Ping);
}

void TransportShakeInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Nullable(w, "localNet", LocalNet);
  Nullable(w, "remoteNet", RemoteNet);
  Nullable(w, "localNetStatus", LocalNetStatus);
  Nullable(w, "remoteNetStatus", RemoteNetStatus);
  w.EndObject();
}
Status TransportShakeInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  // ReadNested fills a new record and stores it only on success, so a nested record is replaced
  // whole, not merged with the old one; a missing member leaves the old one in place.
  LARIMO_RETURN_IF_ERROR(ReadNested(o, "localNet", &LocalNet));
  LARIMO_RETURN_IF_ERROR(ReadNested(o, "remoteNet", &RemoteNet));
  LARIMO_RETURN_IF_ERROR(ReadNested(o, "localNetStatus", &LocalNetStatus));
  return ReadNested(o, "remoteNetStatus", &RemoteNetStatus);
}

void TransportPeerInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("localAddr", LocalAddr);
  w.Member("remoteAddr", RemoteAddr);
  w.MemberBool("online", Online);
  w.MemberInt("peerType", PeerType);
  w.EndObject();
}
Status TransportPeerInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("localAddr", &LocalAddr));
  LARIMO_RETURN_IF_ERROR(o.Text("remoteAddr", &RemoteAddr));
  LARIMO_RETURN_IF_ERROR(o.Bool("online", &Online));
  return o.Int32("peerType", &PeerType);
}

void TransportForwarderInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("serverAddr", ServerAddr);
  w.EndObject();
}
Status TransportForwarderInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  return o.Text("serverAddr", &ServerAddr);
}

void TransportClientInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("toDeviceId", ToDeviceId);
  Nullable(w, "shakeInfo", ShakeInfo);
  List(w, "peers", Peers);
  List(w, "forwarders", Forwarders);
  w.Key("lastPeerStatus");
  w.BeginArray();
  // The array has a fixed length of five and position identifies the entry, so false values are
  // written too.
  for (bool b : LastPeerStatus) w.Bool(b);
  w.EndArray();
  w.MemberInt("lastShakeTimeTick", LastShakeTimeTick);
  w.MemberBool("allFinished", AllFinished);
  w.EndObject();
}
Status TransportClientInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("toDeviceId", &ToDeviceId));
  LARIMO_RETURN_IF_ERROR(ReadNested(o, "shakeInfo", &ShakeInfo));
  LARIMO_RETURN_IF_ERROR(ReadList(o, "peers", &Peers));
  LARIMO_RETURN_IF_ERROR(ReadList(o, "forwarders", &Forwarders));
  if (const json::Value* s = o.Find("lastPeerStatus")) {
    // The size is checked before the loop because items are stored by index into a fixed array; a
    // sixth item would land past its end.
    if (s->kind != json::Value::kArray || s->items.size() > LastPeerStatus.size()) {
      return NewError("json: cannot read \"lastPeerStatus\": want at most five booleans");
    }
    // A shorter array is accepted: two items set entries 0 and 1, while 2 to 4 keep their earlier
    // values. An item that fails to convert leaves the entries before it changed.
    for (size_t i = 0; i < s->items.size(); i++) {
      LARIMO_RETURN_IF_ERROR(json::ToBool(s->items[i], "lastPeerStatus", &LastPeerStatus[i]));
    }
  }
  LARIMO_RETURN_IF_ERROR(o.Int32("lastShakeTimeTick", &LastShakeTimeTick));
  return o.Bool("allFinished", &AllFinished);
}

void TransportStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("clients");
  // Absent and empty differ in the output: no list gives null, an empty list gives [].
  if (!Clients) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *Clients) c.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

void TransportStatusResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberInt("success", Success);
  // The nested status is written even when it holds no list, so a default response is
  // {"success":0,"result":{"clients":null}}.
  w.Key("result");
  Result.WriteJSON(w);
  w.EndObject();
}

}  // namespace larimo::message
