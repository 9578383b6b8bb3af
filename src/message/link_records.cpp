#include "message/link_records.h"

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace larimo::message {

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
    default:
      return -1;
  }
}

namespace {

template <typename R>
void WriteOpt(json::Writer& w, std::string_view key, const std::optional<R>& v) {
  w.Key(key);
  if (v) {
    v->WriteJSON(w);
  } else {
    w.Null();
  }
}

template <typename R>
void WriteList(json::Writer& w, std::string_view key, const std::vector<R>& v) {
  w.Key(key);
  w.BeginArray();
  for (const R& r : v) r.WriteJSON(w);
  w.EndArray();
}

template <typename R>
Status ReadOpt(const json::ObjectReader& o, std::string_view key, std::optional<R>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return Ok();
  R r;
  LARIMO_RETURN_IF_ERROR(r.ReadJSON(*v));
  *out = std::move(r);
  return Ok();
}

template <typename R>
Status ReadList(const json::ObjectReader& o, std::string_view key, std::vector<R>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return Ok();
  if (v->kind != json::Value::kArray) return Errorf("json: cannot read \"{}\": want an array", key);
  out->clear();
  for (const json::Value& item : v->items) {
    R r;
    if (!item.is_null()) LARIMO_RETURN_IF_ERROR(r.ReadJSON(item));
    out->push_back(std::move(r));
  }
  return Ok();
}

}  // namespace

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
  WriteOpt(w, "localNet", LocalNet);
  WriteOpt(w, "remoteNet", RemoteNet);
  WriteOpt(w, "localNetStatus", LocalNetStatus);
  WriteOpt(w, "remoteNetStatus", RemoteNetStatus);
  w.EndObject();
}
Status TransportShakeInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(ReadOpt(o, "localNet", &LocalNet));
  LARIMO_RETURN_IF_ERROR(ReadOpt(o, "remoteNet", &RemoteNet));
  LARIMO_RETURN_IF_ERROR(ReadOpt(o, "localNetStatus", &LocalNetStatus));
  return ReadOpt(o, "remoteNetStatus", &RemoteNetStatus);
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
  WriteOpt(w, "shakeInfo", ShakeInfo);
  WriteList(w, "peers", Peers);
  WriteList(w, "forwarders", Forwarders);
  w.Key("lastPeerStatus");
  w.BeginArray();
  for (bool b : LastPeerStatus) w.Bool(b);
  w.EndArray();
  w.MemberInt("lastShakeTimeTick", LastShakeTimeTick);
  w.MemberBool("allFinished", AllFinished);
  w.EndObject();
}
Status TransportClientInfo::ReadJSON(const json::Value& v) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, json::ObjectReader::From(v));
  LARIMO_RETURN_IF_ERROR(o.Text("toDeviceId", &ToDeviceId));
  LARIMO_RETURN_IF_ERROR(ReadOpt(o, "shakeInfo", &ShakeInfo));
  LARIMO_RETURN_IF_ERROR(ReadList(o, "peers", &Peers));
  LARIMO_RETURN_IF_ERROR(ReadList(o, "forwarders", &Forwarders));
  if (const json::Value* s = o.Find("lastPeerStatus")) {
    if (s->kind != json::Value::kArray || s->items.size() > LastPeerStatus.size()) {
      return NewError("json: cannot read \"lastPeerStatus\": want at most five booleans");
    }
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
  w.Key("result");
  Result.WriteJSON(w);
  w.EndObject();
}

}  // namespace larimo::message
