/*
 * Presents a multiplexer session to the swapping code through its MuxSession interface. Calls
 * forward to the shared session, and a stream that is opened or accepted is repackaged with its ID
 * and two die signals.
 */
#include "plexon/swap_session.h"

#include "plexon/stream.h"

namespace larimo::plexon {
namespace {

swapplexon::RelayedStream Relayed(const StreamPtr& s) {
  // The signals go by address, not by copy, so the StreamPtr beside them must outlive their use.
  return {s, s->ID(), &s->GetDieCh(), &s->GetDieWCh()};
}

class muxSession final : public swapplexon::MuxSession {
 public:
  explicit muxSession(std::shared_ptr<Session> sess) : sess_(std::move(sess)) {}
  Result<swapplexon::RelayedStream> OpenStream() override {
    LARIMO_ASSIGN_OR_RETURN(StreamPtr s, sess_->OpenStream());
    return Relayed(s);
  }
  Result<swapplexon::RelayedStream> AcceptStream() override {
    LARIMO_ASSIGN_OR_RETURN(StreamPtr s, sess_->AcceptStream());
    return Relayed(s);
  }
  Status Close() override { return sess_->Close(); }
  bool IsClosed() override { return sess_->IsClosed(); }
  const Signal& GetDieCh() override { return sess_->GetDieCh(); }

 private:
  std::shared_ptr<Session> sess_;
};

}  // namespace

std::shared_ptr<swapplexon::MuxSession> SwapMuxSession(std::shared_ptr<Session> sess) {
  return std::make_shared<muxSession>(std::move(sess));
}

}  // namespace larimo::plexon
