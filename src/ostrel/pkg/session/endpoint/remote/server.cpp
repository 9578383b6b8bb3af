// The served side: one local endpoint driven by the requests of the stream.
#include "base/signal.h"
#include "base/task.h"
#include "ostrel/pkg/rsync/engine.h"
#include "ostrel/pkg/session/endpoint/remote/remote.h"
#include "ostrel/pkg/session/endpoint/remote/wire.h"
#include "ostrel/pkg/sync/codec.h"
#include "ostrel/pkg/sync/proto_convert.h"

namespace larimo::ostrel::session::remote {

namespace {

// What a peer may not ask of this device, whatever the session's own rules allow.
Status EnsureServable(const Configuration& c) {
  // These checks see the configuration after any override was merged in, so an override cannot
  // bring in a refused mode either.
  if (c.symlinkmode() == sync_pb::SymlinkModePOSIXRaw) {
    return NewError("raw symbolic link mode not permitted for served endpoints");
  }
  if (c.stagemode() == ::session::StageModeNeighboring) {
    return NewError("neighboring stage mode not permitted for served endpoints");
  }
  if (!c.defaultowner().empty() || !c.defaultgroup().empty()) {
    return NewError("default ownership not permitted for served endpoints");
  }
  return Ok();
}

// Refuses both kinds of slash on each platform: "../x" and "a\b" fail, "a..b" passes. An empty
// name passes too, so the caller must test for that first.
bool SinglePathElement(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// Runs on the request as it stands after the server's own options were applied. An empty requested
// root is therefore fine when WithRoot has filled it in. General validity is checked before the
// stricter rules for served endpoints, so a broken configuration is reported as such.
Status ValidateInitializeRequest(const ::remote::InitializeRequest& r) {
  if (r.session().empty()) return NewError("empty session identifier");
  if (!SinglePathElement(r.session())) {
    return NewError("session identifier is not a single path element");
  }
  if (r.version() != ::session::Version1) return NewError("unsupported session version");
  if (r.root().empty()) return NewError("empty root path");
  if (auto st = EnsureValid(&r.configuration(), false); !st) {
    return Wrap(st.error(), "invalid configuration");
  }
  return EnsureServable(r.configuration());
}

// Counts the operations present, from 0 to 5. serve accepts exactly 1, because a request with none
// has no answer and one with two would have no defined order.
int FieldsSet(const ::remote::EndpointRequest& r) {
  return int(r.has_poll()) + int(r.has_scan()) + int(r.has_stage()) + int(r.has_supply()) +
         int(r.has_transition());
}

// Holds one connection's stream, framing and endpoint. initialize comes first, serve follows only
// if it succeeded, and shutdown ends both cases. One task handles the requests in turn, so answers
// need no identifiers; during a poll a second task writes while this one just reads, so the
// encoder still has a single user.
class endpointServer {
 public:
  endpointServer(net::ConnPtr stream) : stream_(std::move(stream)), framing_(stream_.get()) {}

  // Handshake and initialisation; on failure the peer has been told why, where it could be.
  Status initialize(const EndpointServerOptions& options);
  // Serves until a failure, which it answers.
  Error serve();
  // Runs after a failed initialisation too, when there may be no endpoint yet; the stream is
  // closed either way.
  void shutdown() {
    if (endpoint_) (void)endpoint_->Shutdown();
    (void)stream_->Close();
  }

 private:
  Result<std::shared_ptr<Endpoint>> makeEndpoint(const EndpointServerOptions& options);
  Status servePoll();
  Status serveScan(const ::remote::ScanRequest& request);
  Status serveStage(const ::remote::StageRequest& request);
  Status serveSupply(const ::remote::SupplyRequest& request);
  Status serveTransition(const ::remote::TransitionRequest& request);

  // Must stay above framing_: members are initialised in this order, and framing_ is built from
  // this pointer.
  net::ConnPtr stream_;
  Framing framing_;
  std::shared_ptr<Endpoint> endpoint_;
};

// Receives the request, applies the server's options, asks the validator, checks the rules and
// only then creates the endpoint. A refusal at any step leaves no endpoint behind.
Result<std::shared_ptr<Endpoint>> endpointServer::makeEndpoint(
    const EndpointServerOptions& options) {
  ::remote::InitializeRequest request;
  if (auto st = Receive(framing_.decoder, &request); !st) {
    return Wrap(st.error(), "unable to receive initialize request");
  }
  if (!options.root.empty()) request.set_root(options.root);
  if (options.configuration) {
    // The override is checked by itself before merging, so a setting that is not allowed on one
    // side is reported as the server's own mistake and not as the client's.
    if (auto st = EnsureValid(&*options.configuration, true); !st) {
      return Wrap(st.error(), "override configuration invalid");
    }
    *request.mutable_configuration() =
        MergeConfigurations(request.configuration(), *options.configuration);
  }
  // Sees the replaced root and merged configuration, but runs before the request's rules are
  // checked. A validator must therefore cope with an empty root, an unknown version or an invalid
  // configuration.
  if (options.connectionValidator) {
    if (auto st = options.connectionValidator(request.root(), request.session(), request.version(),
                                              request.configuration(), request.alpha());
        !st) {
      return Wrap(st.error(), "endpoint configuration rejected");
    }
  }
  if (auto st = ValidateInitializeRequest(request); !st) {
    return Wrap(st.error(), "invalid initialize request");
  }
  auto endpoint =
      local::NewEndpoint(request.root(), request.session(), request.version(),
                         request.configuration(), request.alpha(), options.endpointOptions);
  if (!endpoint) return Wrap(endpoint.error(), "unable to create underlying endpoint");
  return *endpoint;
}

Status endpointServer::initialize(const EndpointServerOptions& options) {
  (void)stream_->SetDeadline(net::DeadlineIn(ProtocolTiming().handshakeTimeout));
  // A failure here is returned without an answer, because framed messages are not used until both
  // sides have agreed on the version.
  LARIMO_RETURN_IF_ERROR(ServerHandshake(*stream_));
  auto endpoint = makeEndpoint(options);
  ::remote::InitializeResponse response;
  // The same text is sent and returned, so both sides report one reason. A failure to send it is
  // ignored, as the refusal matters more.
  if (!endpoint) {
    response.set_error(endpoint.error().message());
    (void)Send(framing_.encoder, response);
    return endpoint.error();
  }
  // Stored before the answer goes out, so that shutdown reaches the endpoint even if sending
  // fails.
  endpoint_ = *endpoint;
  // Still under the deadline. It is cleared after this, since a client may stay idle, or a poll
  // may wait, far longer than a handshake should.
  if (auto st = Send(framing_.encoder, response); !st) {
    return Wrap(st.error(), "unable to send initialize response");
  }
  (void)stream_->SetDeadline(MonoTime{});
  return Ok();
}

// Has no successful end: a client that shuts down normally also comes out as a failed receive.
// Handlers that return Ok have read and written everything their operation puts on the stream,
// which leaves the next message to be a new request.
Error endpointServer::serve() {
  ::remote::EndpointRequest request;
  for (;;) {
    if (auto st = Receive(framing_.decoder, &request); !st) {
      return Wrap(st.error(), "unable to receive request");
    }
    // Also what makes the last branch below correct: once the other four are ruled out, the one
    // field present must be the transition.
    if (FieldsSet(request) != 1) {
      return Wrap(NewError("invalid number of fields set"), "invalid endpoint request");
    }
    if (request.has_poll()) {
      if (auto st = servePoll(); !st) return Wrap(st.error(), "unable to serve poll request");
    } else if (request.has_scan()) {
      if (auto st = serveScan(request.scan()); !st) {
        return Wrap(st.error(), "unable to serve scan request");
      }
    } else if (request.has_stage()) {
      if (auto st = serveStage(request.stage()); !st) {
        return Wrap(st.error(), "unable to serve stage request");
      }
    } else if (request.has_supply()) {
      if (auto st = serveSupply(request.supply()); !st) {
        return Wrap(st.error(), "unable to serve supply request");
      }
    } else if (auto st = serveTransition(request.transition()); !st) {
      return Wrap(st.error(), "unable to serve transition request");
    }
  }
}

// The poll runs in a task of its own while this task waits for the client's completion;
// whichever comes first ends the other.
Status endpointServer::servePoll() {
  auto [pollCtx, cancel] = WithCancel(Context::Background());
  Signal polled;
  Error pollError;
  // Works on this function's locals by reference, so servePoll must not return before the task has
  // set `polled`. Either path sends one PollResponse, also when the poll ended because it was
  // cancelled.
  Go("ostrel-remote-poll", [&, pollCtx = pollCtx] {
    ::remote::PollResponse response;
    if (auto st = endpoint_->Poll(pollCtx); !st) {
      response.set_error(st.error().message());
      (void)Send(framing_.encoder, response);
      pollError = Wrap(st.error(), "polling error");
    } else if (auto sent = Send(framing_.encoder, response); !sent) {
      pollError = Wrap(sent.error(), "unable to send poll response");
    }
    polled.Set();
  });
  Error readError;
  ::remote::PollCompletionRequest completion;
  // Waits for the completion even when the poll has already finished and been answered. Otherwise
  // that message would reach serve and be read as a request.
  if (auto st = Receive(framing_.decoder, &completion); !st) {
    readError = Wrap(st.error(), "unable to receive completion request");
  }
  // Needed after a failed receive as well, since the poll would otherwise keep waiting for a
  // change and the next line would block.
  cancel();
  polled.Wait();
  // The poll's own error comes first: a client that hangs up after being told of it causes a read
  // error too, and that would hide the cause.
  if (pollError) return pollError;
  return readError;
}

Status endpointServer::serveScan(const ::remote::ScanRequest& request) {
  rsync::Signature base = FromProto(request.basesnapshotsignature());
  // A malformed request ends the stream with no response, here and in the other handlers.
  // Responses with an error field are for operations that were tried and failed.
  if (auto st = rsync::EnsureValid(&base); !st) {
    return Wrap(Wrap(st.error(), "invalid base snapshot signature"), "invalid scan request");
  }
  // No baseline is passed on; the client's signature serves just to shrink the answer.
  ScanOutcome scanned = endpoint_->Scan(nullptr, request.full());
  ::remote::ScanResponse response;
  if (!scanned.error) {
    response.set_error(scanned.error.error().message());
    // Returning Ok keeps the stream alive, so the client can scan again. Any other scan error is
    // sent and then ends the serving.
    if (scanned.tryAgain) {
      response.set_tryagain(true);
      if (auto st = Send(framing_.encoder, response); !st) {
        return Wrap(st.error(), "unable to send scan retry response");
      }
      return Ok();
    }
    (void)Send(framing_.encoder, response);
    return Wrap(scanned.error.error(), "unable to perform scan");
  }
  auto bytes = sync::Marshal(sync::Archive{scanned.snapshot});
  if (!bytes) return Wrap(bytes.error(), "unable to marshal snapshot");
  // The delta is taken over the marshalled bytes: blocks the client already holds are sent as
  // references, the rest as data. With a signature that has no blocks, nothing can match and the
  // whole snapshot travels as data.
  auto delta = rsync::DeltafyBytes(*bytes, base, 0);
  if (!delta) return Wrap(delta.error(), "unable to compute snapshot delta");
  response.mutable_snapshotdelta()->Reserve(static_cast<int>(delta->size()));
  for (const auto& op : *delta) ToProto(op, response.add_snapshotdelta());
  response.set_preservesexecutability(scanned.preservesExecutability);
  if (auto st = Send(framing_.encoder, response); !st) {
    return Wrap(st.error(), "unable to send scan response");
  }
  return Ok();
}

Status endpointServer::serveStage(const ::remote::StageRequest& request) {
  if (request.paths_size() == 0) {
    return Wrap(NewError("no paths present"), "invalid stage request");
  }
  if (request.digests_size() != request.paths_size()) {
    return Wrap(NewError("digest count does not match path count"), "invalid stage request");
  }
  // The two lists are paired by index, digest i describing path i, which is why their lengths had
  // to match.
  std::vector<std::string> paths(request.paths().begin(), request.paths().end());
  std::vector<std::string> digests(request.digests().begin(), request.digests().end());
  auto staged = endpoint_->Stage(paths, digests);
  ::remote::StageResponse response;
  if (!staged) {
    response.set_error(staged.error().message());
    (void)Send(framing_.encoder, response);
    return Wrap(staged.error(), "unable to begin staging");
  }
  // The endpoint's answer lists the paths whose content it wants, each with the signature of its
  // base. The client sends its rsync operations against these.
  for (const auto& p : staged->paths) response.add_paths(p);
  for (const auto& s : staged->signatures) ToProto(s, response.add_signatures());
  if (auto st = Send(framing_.encoder, response); !st) {
    return Wrap(st.error(), "unable to send stage response");
  }
  // With nothing to stage, no operations follow, and waiting for them would swallow the next
  // request.
  if (staged->paths.empty()) return Ok();
  if (!staged->receiver) return NewError("endpoint gave no receiver for staged paths");
  // Reads from the same framing as the requests. The number of paths tells the decoder how many
  // files to expect, and so where the operations end and the next request begins.
  protobufRsyncDecoder decoder(&framing_.decoder);
  if (auto st = rsync::DecodeToReceiver(decoder, staged->paths.size(), *staged->receiver); !st) {
    return Wrap(st.error(), "unable to decode and forward rsync operations");
  }
  return Ok();
}

Status endpointServer::serveSupply(const ::remote::SupplyRequest& request) {
  auto invalid = [](Error e) { return Wrap(e, "invalid supply request"); };
  if (request.paths_size() != request.signatures_size()) {
    return invalid(NewError("number of paths does not match number of signatures"));
  }
  std::vector<std::string> paths(request.paths().begin(), request.paths().end());
  std::vector<rsync::Signature> signatures;
  signatures.reserve(request.signatures_size());
  for (const auto& s : request.signatures()) {
    // Each signature is checked as soon as it is converted, so the endpoint never starts supplying
    // on a list with a bad one further along.
    signatures.push_back(FromProto(s));
    if (auto st = rsync::EnsureValid(&signatures.back()); !st) {
      return invalid(Wrap(st.error(), "invalid base signature detected"));
    }
  }
  // Supplying has no response message of its own: the rsync operations written through this
  // encoder are the answer. A failure is therefore not sent as text but ends the stream.
  protobufRsyncEncoder encoder(&framing_.encoder);
  auto receiver = rsync::NewEncodingReceiver(&encoder);
  if (auto st = endpoint_->Supply(paths, signatures, *receiver); !st) {
    return Wrap(st.error(), "unable to perform supplying");
  }
  return Ok();
}

Status endpointServer::serveTransition(const ::remote::TransitionRequest& request) {
  // All changes are converted before the first is applied, so one that cannot be converted leaves
  // the disk untouched.
  std::vector<sync::Change> changes;
  changes.reserve(request.transitions_size());
  for (const auto& c : request.transitions()) {
    sync::Change change;
    if (auto st = sync::FromProto(c, &change); !st) {
      return Wrap(Wrap(st.error(), "invalid transition"), "invalid transition request");
    }
    changes.push_back(std::move(change));
  }
  auto done = endpoint_->Transition(changes);
  ::remote::TransitionResponse response;
  if (!done) {
    response.set_error(done.error().message());
    (void)Send(framing_.encoder, response);
    return Wrap(done.error(), "unable to perform transition");
  }
  response.mutable_results()->Reserve(static_cast<int>(done->results.size()));
  // Each result is wrapped in an Archive, the same form the scan uses for its snapshot.
  for (const auto& root : done->results) {
    LARIMO_RETURN_IF_ERROR(sync::ToProto(sync::Archive{root}, response.add_results()));
  }
  // Problems with single paths travel beside the results and do not make the transition fail.
  for (const auto& p : done->problems) {
    auto* problem = response.add_problems();
    problem->set_path(p.path);
    problem->set_error(p.error);
  }
  response.set_stagermissingfiles(done->stagerMissingFiles);
  if (auto st = Send(framing_.encoder, response); !st) {
    return Wrap(st.error(), "unable to send transition response");
  }
  return Ok();
}

}  // namespace

// The lambda copies the root into the options instead of moving it, so one option value can be
// applied to several servers.
EndpointServerOption WithRoot(std::string root) {
  return [root = std::move(root)](EndpointServerOptions* o) { o->root = root; };
}
EndpointServerOption WithConfiguration(Configuration configuration) {
  return [c = std::move(configuration)](EndpointServerOptions* o) { o->configuration = c; };
}
EndpointServerOption WithConnectionValidator(ConnectionValidator validator) {
  return [v = std::move(validator)](EndpointServerOptions* o) { o->connectionValidator = v; };
}
EndpointServerOption WithEndpointOptions(std::vector<local::EndpointOption> options) {
  return [opts = std::move(options)](EndpointServerOptions* o) { o->endpointOptions = opts; };
}

Error ServeEndpoint(net::ConnPtr stream, const std::vector<EndpointServerOption>& options) {
  EndpointServerOptions opts;
  // Applied in order onto the defaults; of two options that set the same field, the later one
  // wins.
  for (const auto& apply : options) apply(&opts);
  endpointServer server(std::move(stream));
  Error why;
  if (auto st = server.initialize(opts); !st) {
    why = st.error();
  } else {
    why = server.serve();
  }
  // Reached after a failed initialisation as well as after serving, so the endpoint, if there is
  // one, and the stream are released on both paths.
  server.shutdown();
  return why;
}

}  // namespace larimo::ostrel::session::remote
