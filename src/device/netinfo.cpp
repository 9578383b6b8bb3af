/*
 * Makes the decisions of network discovery: which public IP an HTTP answer holds, which mapped
 * address to prove, and whether the service could reach it. ParseGetIpAnswer and
 * ChooseExternalAddr work on their arguments alone, while CheckExternalTcpAddr sends a request
 * through the app. No state is kept between calls.
 */
#include "device/netinfo.h"

#include "base/net/addr.h"
#include "message/msg.h"
#include "message/session.h"
#include "utils/files/net_helpers.h"

namespace larimo::device {

namespace {

// Removes characters found in the cut set from both ends; text made only of those comes back
// empty.
std::string_view Trim(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> ParseGetIpAnswer(int status, std::string_view body) {
  if (status != 200) return NewError("got ip failed");
  // Blanks first, then line feeds: "1.2.3.4 \n" keeps its blank and is no IP.
  const std::string_view ip = Trim(Trim(body, " "), "\n");
  // The closing "$" in the message makes trailing blanks visible.
  if (!net::IsNumericIP(ip)) return Errorf("ip parse failed:{}$", ip);
  return std::string(ip);
}

ExternalChoice ChooseExternalAddr(std::string_view externalIpv4, std::string_view current,
                                  const std::vector<nat::Address>& addrs) {
  std::string matched, candidate;
  for (const nat::Address& a : addrs) {
    const std::string ip = a.IP.empty() ? "0.0.0.0" : a.IP;
    if (!externalIpv4.empty() && ip == externalIpv4) {
      matched = a.String();
      // Stopping here also keeps later addresses from becoming candidates.
      break;
    }
    // Each further public address overwrites the candidate, so the last one wins.
    if (ip != "0.0.0.0" && !utils::IsPrivateIP(ip)) candidate = a.String();
  }
  if (!matched.empty() && matched != current) return {matched, true};
  // Reached with a match too, if that match is already current: a different public address listed
  // before it is then returned as an update.
  if (!candidate.empty() && candidate != current) return {candidate, true};
  return {matched, false};
}

Status CheckExternalTcpAddr(api::App& app, const std::string& addr) {
  message::CheckExternalAddr body;
  body.DeviceId = app.DeviceId();
  body.NewAddr = addr;
  message::Message header;
  header.Version = app.GetVersion();
  header.RequestId = message::ProcessRequestId();
  header.Path = "/device/checkAddr";
  header.Action = "POST";
  message::CheckExternalAddr answer;
  LARIMO_RETURN_IF_ERROR(app.TlsRequest(header, body, &answer));
  if (answer.Status != "OK") return NewError(answer.Status);
  return Ok();
}

}  // namespace larimo::device
