/*
 * Asks a device's API for its links and picks the record for one peer, which BestSlot reduces to
 * the lowest online slot.
 */
#include "testing/netlab/link_status.h"

#include "lib/json/reader.h"

namespace larimo::netlab {

Result<message::TransportClientInfo> LinkTo(lab::Lab& l, size_t i, const std::string& deviceId) {
  LARIMO_ASSIGN_OR_RETURN(
      auto a, l.Request(i, "GET", "/api/device/linkstatus/", "", l.Device(i).sessionId));
  if (a.status != 200) return Errorf("linkstatus: {} {}", a.status, a.body);
  LARIMO_ASSIGN_OR_RETURN(json::Value v, json::Parse(a.body));
  LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
  const json::Value* result = top.Find("result");
  if (result == nullptr) return Errorf("linkstatus: no result: {}", a.body);
  LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
  const json::Value* clients = r.Find("clients");
  message::TransportClientInfo none;
  // A missing or non-array list means no links yet rather than an error, so a caller that polls
  // can keep asking.
  if (clients == nullptr || clients->kind != json::Value::kArray) return none;
  for (const json::Value& c : clients->items) {
    message::TransportClientInfo info;
    LARIMO_RETURN_IF_ERROR(info.ReadJSON(c));
    if (info.ToDeviceId == deviceId) return info;
  }
  return none;
}

Result<int> BestSlot(lab::Lab& l, const std::string& deviceId) {
  LARIMO_ASSIGN_OR_RETURN(auto info, LinkTo(l, 0, deviceId));
  // Online peers of type 4 and then 1 take best from -1 to 4 to 1; LinkTo's empty record has no
  // peers and leaves -1.
  int best = -1;
  for (const auto& p : info.Peers) {
    if (p.Online && (best < 0 || p.PeerType < best)) best = p.PeerType;
  }
  return best;
}

}  // namespace larimo::netlab
