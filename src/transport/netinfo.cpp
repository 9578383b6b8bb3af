#include "transport/netinfo.h"

#include "message/framing.h"
#include "message/transport.h"

namespace larimo::transport {

Status ProcessNetInfo(api::App& app, const ContextPtr&, const message::Message&,
                      const net::ConnPtr& conn, const msgrouter::Params&) {
  message::NetInfo info;
  (void)app.GetLocalNetInfo(&info);
  (void)conn->SetWriteDeadline(net::DeadlineIn(kNetInfoWriteTimeout));
  Status st = message::PackConnMessage(*conn, info);
  (void)conn->Close();
  return st;
}

}  // namespace larimo::transport
