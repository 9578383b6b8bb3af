// The transport's path through a forwarder, a relay server of the service (race channel 7,
// slot 4). The requesting device fetches the forwarder list, registers at a forwarder
// under a fresh id, and asks the far device (through a stream the service relays,
// "/transport/forwardTo") to register at the same forwarder under that id. Once the
// forwarder has joined the two connections, both sides exchange "OK" over a Salsa20
// connection keyed by the user's transfer key and run a multiplexer session on it whose
// streams are swap connections: they move onto a direct path when one comes up.
//
// The far side is Transport::forwardTo; its task lives as long as the link.
#pragma once

#include <memory>
#include <string>

#include "lib/swapplexon/swap.h"
#include "transport/client.h"

namespace larimo::transport {

extern const Error& ErrUnexpectForwarders;   // "unpexpect forwarders"
extern const Error& ErrTryAgain;             // "try again"
extern const Error& ErrForwarderParam;       // "forwarder param invalid"
extern const Error& ErrSwapInForwardStream;  // "cannot swap client in forward stream"
extern const Error& ErrListenerNotFind;      // "listener not find"

inline constexpr std::string_view kForwardToPath = "/transport/forwardTo";
inline constexpr std::string_view kSwapClientPath = "/transport/swapClient";
inline constexpr std::string_view kForwarderRegistPath = "/forwarder/regist";

// A registration id: 8 to 23 letters, "-" and a random version-4 UUID.
Result<std::string> NewRegistId();

// Race channel 7: at most two passes over the forwarders; a tcpReqSwapDialer on `out`.
void p2pByForwarder(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                    const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);
// One pass: the cached list, or a fresh one from the service; each forwarder in turn.
Status p2pTryForwarders(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                        const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out);

// The relay dialer of slot 4: streams are those of its swap listener.
class tcpReqSwapDialer final : public peerDialer {
 public:
  tcpReqSwapDialer(swapplexon::SwapListenerPtr listener, net::ConnPtr conn)
      : listener_(std::move(listener)), conn_(std::move(conn)) {}
  Status Close() override;
  const Signal& GetDieCh() override { return listener_->GetDieCh(); }
  message::TransportPeerInfo Info() override;
  bool IsClosed() override { return listener_->IsClosed(); }
  Result<net::ConnPtr> OpenStream() override { return listener_->OpenStream(); }
  const swapplexon::SwapListenerPtr& listener() const { return listener_; }

 private:
  swapplexon::SwapListenerPtr listener_;
  net::ConnPtr conn_;
};

// The swap listener of the client's forwarder dialer when it is open, else null.
swapplexon::SwapListenerPtr forwarderMux(transportClient& c);

}  // namespace larimo::transport
