// The controlling side: each Endpoint operation as one exchange on the stream.
#include <atomic>
#include <mutex>

#include "base/signal.h"
#include "base/task.h"
#include "ostrel/pkg/rsync/engine.h"
#include "ostrel/pkg/session/endpoint/remote/remote.h"
#include "ostrel/pkg/session/endpoint/remote/wire.h"
#include "ostrel/pkg/sync/codec.h"
#include "ostrel/pkg/sync/proto_convert.h"

namespace larimo::ostrel::session::remote {

namespace {

Error RemoteError(std::string_view text) { return Errorf("remote error: {}", text); }

// Checks the whole response before Scan uses any of it. Each operation must be valid by itself,
// and a response with an error may carry neither a delta nor executability information, so Scan
// can treat error and result as exclusive.
Status ValidateScanResponse(const ::remote::ScanResponse& r) {
  for (const auto& op : r.snapshotdelta()) {
    rsync::Operation o = FromProto(op);
    if (auto st = rsync::EnsureValid(&o); !st) {
      return Wrap(st.error(), "invalid snapshot delta operation");
    }
  }
  if (!r.error().empty() && r.snapshotdelta_size() > 0) {
    return NewError("non-empty snapshot delta present on error");
  }
  if (!r.error().empty() && r.preservesexecutability()) {
    return NewError("executability preservation information present on error");
  }
  return Ok();
}

// Converts the signatures while checking them. Entry i belongs to path i, hence the equal counts.
// On failure the vector may already be partly filled, so Stage uses it only after success.
Status ValidateStageResponse(const ::remote::StageResponse& r,
                             std::vector<rsync::Signature>* signatures) {
  if (r.signatures_size() != r.paths_size()) {
    return NewError("number of paths not equal to number of signatures");
  }
  signatures->reserve(r.signatures_size());
  for (const auto& s : r.signatures()) {
    signatures->push_back(FromProto(s));
    if (auto st = rsync::EnsureValid(&signatures->back()); !st) {
      return Wrap(st.error(), "invalid rsync signature");
    }
  }
  if (!r.error().empty() && r.paths_size() > 0) {
    return NewError("paths/signatures present on error");
  }
  return Ok();
}

// Fills `out` as it validates. There must be one result for each change sent: 3 changes answered
// by 2 results are refused before anything is converted.
Status ValidateTransitionResponse(const ::remote::TransitionResponse& r, size_t changes,
                                  TransitionOutcome* out) {
  if (static_cast<size_t>(r.results_size()) != changes) {
    return NewError("unexpected number of results returned");
  }
  out->results.reserve(changes);
  for (const auto& result : r.results()) {
    sync::Archive archive;
    if (auto st = sync::FromProto(result, &archive); !st) {
      return Wrap(st.error(), "invalid result returned");
    }
    // Decoding alone shows only that the message converts; the archive is checked as well before
    // its root is moved out.
    if (auto st = sync::EnsureValid(&archive); !st) {
      return Wrap(st.error(), "invalid result returned");
    }
    out->results.push_back(std::move(archive.root));
  }
  for (const auto& p : r.problems()) out->problems.push_back({p.path(), p.error()});
  return Ok();
}

class endpointClient;

// The receiver that the controller feeds with the other side's files: encodes them onto
// this client's stream. Holds the client so the stream outlives it.
class stageReceiver final : public rsync::Receiver {
 public:
  // receiver_ is given the address of encoder_, so encoder_ must stay declared first: it is then
  // built earlier and destroyed later.
  stageReceiver(std::shared_ptr<endpointClient> client, encoding::ProtobufEncoder* encoder)
      : client_(std::move(client)),
        encoder_(encoder),
        receiver_(rsync::NewEncodingReceiver(&encoder_)) {}
  Status Receive(const rsync::Transmission& t) override { return receiver_->Receive(t); }
  Status finalize() override { return receiver_->finalize(); }

 private:
  std::shared_ptr<endpointClient> client_;
  protobufRsyncEncoder encoder_;
  std::unique_ptr<rsync::Receiver> receiver_;
};

// Sends requests and reads answers on one stream without a lock, so operations must not overlap.
// It must be owned by a shared_ptr, because Poll and Stage call shared_from_this to keep the
// client and its stream alive for the completion task and the receiver.
class endpointClient final : public Endpoint, public std::enable_shared_from_this<endpointClient> {
 public:
  explicit endpointClient(net::ConnPtr stream)
      : connection_(std::move(stream)), framing_(connection_.get()) {}

  Status initialize(std::string_view root, std::string_view session, Version version,
                    const Configuration& configuration, bool alpha);

  larimo::Status Poll(const ContextPtr& ctx) override;
  ScanOutcome Scan(const sync::EntryPtr& ancestor, bool full) override;
  larimo::Status Shutdown() override { return connection_->Close(); }
  Result<StageOutcome> Stage(const std::vector<std::string>& paths,
                             const std::vector<std::string>& digests) override;
  larimo::Status Supply(const std::vector<std::string>& paths,
                        const std::vector<rsync::Signature>& signatures,
                        rsync::Receiver& receiver) override;
  Result<TransitionOutcome> Transition(const std::vector<sync::Change>& changes) override;

 private:
  net::ConnPtr connection_;
  Framing framing_;
  // The serialized form of the last snapshot that passed every check in Scan; unset until the
  // first success.
  std::optional<std::string> lastSnapshotBytes_;
};

// One deadline covers both the handshake and the initialize exchange, so a silent peer cannot hold
// the caller for ever. Only the success path replaces it with a zero time; after a failure
// NewEndpointClient closes the stream.
Status endpointClient::initialize(std::string_view root, std::string_view session, Version version,
                                  const Configuration& configuration, bool alpha) {
  (void)connection_->SetDeadline(net::DeadlineIn(ProtocolTiming().handshakeTimeout));
  LARIMO_RETURN_IF_ERROR(ClientHandshake(*connection_));
  ::remote::InitializeRequest request;
  request.set_root(std::string(root));
  request.set_session(std::string(session));
  request.set_version(version);
  *request.mutable_configuration() = configuration;
  request.set_alpha(alpha);
  if (auto st = Send(framing_.encoder, request); !st) {
    return Wrap(st.error(), "unable to send initialize request");
  }
  ::remote::InitializeResponse response;
  if (auto st = Receive(framing_.decoder, &response); !st) {
    return Wrap(st.error(), "unable to receive initialize response");
  }
  if (!response.error().empty()) return RemoteError(response.error());
  (void)connection_->SetDeadline(MonoTime{});
  return Ok();
}

// Uses both directions at once: this thread reads the response while a task waits to send the
// completion. If ctx ends first, the completion goes out and this thread keeps reading until the
// answer comes. If the answer comes first, or the read fails, cancel() releases the task, so a
// completion is attempted in either case.
larimo::Status endpointClient::Poll(const ContextPtr& ctx) {
  ::remote::EndpointRequest request;
  request.mutable_poll();
  if (auto st = Send(framing_.encoder, request); !st) {
    return Wrap(st.error(), "unable to send poll request");
  }
  // The completion goes out once the caller gives up or the answer has come; the answer
  // is read here meanwhile. Both directions of the stream are in use, one task each.
  auto [answered, cancel] = WithCancel(ctx ? ctx : Context::Background());
  auto completionDone = std::make_shared<Signal>();
  auto completionError = std::make_shared<Error>();
  auto self = shared_from_this();
  // completionError is written before the signal is set and read only after the wait below, so it
  // needs no lock.
  Go("ostrel-remote-poll-completion", [self, answered = answered, completionDone, completionError] {
    answered->Done().Wait();
    ::remote::PollCompletionRequest completion;
    if (auto st = Send(self->framing_.encoder, completion); !st) {
      *completionError = Wrap(st.error(), "unable to send poll completion request");
    }
    completionDone->Set();
  });
  Error responseError;
  ::remote::PollResponse response;
  if (auto st = Receive(framing_.decoder, &response); !st) {
    responseError = Wrap(st.error(), "unable to receive poll response");
  } else if (!response.error().empty()) {
    responseError = RemoteError(response.error());
  }
  cancel();
  // Without this wait the next operation could write its request while the completion is still
  // being encoded on the same stream.
  completionDone->Wait();
  // A response failure takes precedence over a failure to send the completion.
  if (responseError) return responseError;
  return *completionError;
}

// Receives a snapshot as a delta against bytes this side already has; the signature of those bytes
// travels with the request. A failure at any step leaves lastSnapshotBytes_ as it was, so the next
// Scan starts again from the last good snapshot.
ScanOutcome endpointClient::Scan(const sync::EntryPtr& ancestor, bool full) {
  ScanOutcome out;
  std::string base;
  // Until a scan has succeeded there is no earlier snapshot, so the ancestor serves as base. A
  // base close to the result keeps the delta small.
  if (lastSnapshotBytes_) {
    base = *lastSnapshotBytes_;
  } else {
    auto bytes = sync::Marshal(sync::Archive{ancestor});
    if (!bytes) {
      out.error = Wrap(bytes.error(), "unable to marshal ancestor");
      return out;
    }
    base = std::move(*bytes);
  }
  auto signature = rsync::BytesSignature(base, 0);
  if (!signature) {
    out.error = Wrap(signature.error(), "unable to compute base snapshot signature");
    return out;
  }
  ::remote::EndpointRequest request;
  ToProto(*signature, request.mutable_scan()->mutable_basesnapshotsignature());
  request.mutable_scan()->set_full(full);
  if (auto st = Send(framing_.encoder, request); !st) {
    out.error = Wrap(st.error(), "unable to send scan request");
    return out;
  }
  ::remote::ScanResponse response;
  if (auto st = Receive(framing_.decoder, &response); !st) {
    out.error = Wrap(st.error(), "unable to receive scan response");
    return out;
  }
  if (auto st = ValidateScanResponse(response); !st) {
    out.error = Wrap(st.error(), "invalid scan response");
    return out;
  }
  // Tested before the plain error because such a response may also carry error text, which is
  // passed on here without the "remote error" prefix.
  if (response.tryagain()) {
    out.error = NewError(response.error());
    out.tryAgain = true;
    return out;
  }
  if (!response.error().empty()) {
    out.error = RemoteError(response.error());
    return out;
  }
  std::vector<rsync::Operation> delta;
  delta.reserve(response.snapshotdelta_size());
  for (const auto& op : response.snapshotdelta()) delta.push_back(FromProto(op));
  // The operations refer to blocks of the base, so this must be the same base and signature that
  // were used for the request.
  auto patched = rsync::PatchBytes(base, *signature, delta);
  if (!patched) {
    out.error = Wrap(patched.error(), "unable to patch base snapshot");
    return out;
  }
  sync::Archive archive;
  if (auto st = sync::Unmarshal(*patched, &archive); !st) {
    out.error = Wrap(st.error(), "unable to unmarshal snapshot");
    return out;
  }
  // The patched bytes depend on the other end's delta, so the entry tree is checked before it is
  // returned or becomes the next base.
  if (auto st = sync::EnsureValid(archive.root); !st) {
    out.error = Wrap(st.error(), "invalid snapshot received");
    return out;
  }
  lastSnapshotBytes_ = std::move(*patched);
  out.snapshot = std::move(archive.root);
  out.preservesExecutability = response.preservesexecutability();
  return out;
}

Result<StageOutcome> endpointClient::Stage(const std::vector<std::string>& paths,
                                           const std::vector<std::string>& digests) {
  StageOutcome out;
  // With nothing to stage there is no exchange at all.
  if (paths.empty()) return out;
  ::remote::EndpointRequest request;
  auto* stage = request.mutable_stage();
  stage->mutable_paths()->Reserve(static_cast<int>(paths.size()));
  for (const auto& p : paths) stage->add_paths(p);
  for (const auto& d : digests) stage->add_digests(d);
  if (auto st = Send(framing_.encoder, request); !st) {
    return Wrap(st.error(), "unable to send stage request");
  }
  ::remote::StageResponse response;
  if (auto st = Receive(framing_.decoder, &response); !st) {
    return Wrap(st.error(), "unable to receive stage response");
  }
  std::vector<rsync::Signature> signatures;
  if (auto st = ValidateStageResponse(response, &signatures); !st) {
    return Wrap(st.error(), "invalid stage response");
  }
  if (!response.error().empty()) return RemoteError(response.error());
  // No paths in the answer means nothing has to be sent, so no receiver is made.
  if (response.paths_size() == 0) return out;
  // The answer's own path list is returned instead of the requested one, with the signatures in
  // the same order.
  out.paths.assign(response.paths().begin(), response.paths().end());
  out.signatures = std::move(signatures);
  // It writes to the same encoder as the requests do, so it must be finished before another
  // operation starts.
  out.receiver = std::make_unique<stageReceiver>(shared_from_this(), &framing_.encoder);
  return out;
}

// There is no response message to read: after the request, the stream carries rsync transmissions,
// which are decoded straight into `receiver`. The number of paths tells the decoder how many files
// to expect.
larimo::Status endpointClient::Supply(const std::vector<std::string>& paths,
                                      const std::vector<rsync::Signature>& signatures,
                                      rsync::Receiver& receiver) {
  ::remote::EndpointRequest request;
  auto* supply = request.mutable_supply();
  for (const auto& p : paths) supply->add_paths(p);
  for (const auto& s : signatures) ToProto(s, supply->add_signatures());
  if (auto st = Send(framing_.encoder, request); !st) {
    return Wrap(st.error(), "unable to send supply request");
  }
  protobufRsyncDecoder decoder(&framing_.decoder);
  if (auto st = rsync::DecodeToReceiver(decoder, paths.size(), receiver); !st) {
    return Wrap(st.error(), "unable to decode and forward rsync operations");
  }
  return Ok();
}

Result<TransitionOutcome> endpointClient::Transition(const std::vector<sync::Change>& changes) {
  ::remote::EndpointRequest request;
  auto* transition = request.mutable_transition();
  transition->mutable_transitions()->Reserve(static_cast<int>(changes.size()));
  for (const auto& c : changes) {
    // A change that cannot be converted fails here, before anything has been written to the
    // stream.
    LARIMO_RETURN_IF_ERROR(sync::ToProto(c, transition->add_transitions()));
  }
  if (auto st = Send(framing_.encoder, request); !st) {
    return Wrap(st.error(), "unable to send transition request");
  }
  ::remote::TransitionResponse response;
  if (auto st = Receive(framing_.decoder, &response); !st) {
    return Wrap(st.error(), "unable to receive transition response");
  }
  // A failed transition carries no results; its text matters more than their count.
  if (!response.error().empty() && response.results_size() == 0) {
    return RemoteError(response.error());
  }
  TransitionOutcome out;
  if (auto st = ValidateTransitionResponse(response, changes.size(), &out); !st) {
    return Wrap(st.error(), "invalid transition response");
  }
  // Reached when an error came with a full set of results; the results are then dropped.
  if (!response.error().empty()) return RemoteError(response.error());
  out.stagerMissingFiles = response.stagermissingfiles();
  return out;
}

}  // namespace

Result<std::shared_ptr<Endpoint>> NewEndpointClient(net::ConnPtr stream, std::string_view root,
                                                    std::string_view session, Version version,
                                                    const Configuration& configuration,
                                                    bool alpha) {
  auto client = std::make_shared<endpointClient>(stream);
  // The client holds its own copy of the stream pointer, so `stream` can still be used to close
  // the connection when initialization fails.
  if (auto st = client->initialize(root, session, version, configuration, alpha); !st) {
    (void)stream->Close();
    return st.error();
  }
  return std::shared_ptr<Endpoint>(std::move(client));
}

}  // namespace larimo::ostrel::session::remote
