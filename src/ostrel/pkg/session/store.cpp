/*
 * Maps session and archive identifiers to file paths and moves the records to and from those
 * files. A session passes through one extra step on each side: its Netpipe host names are
 * protected before serializing and opened again after parsing, always on a local copy, so neither
 * the caller's record nor a failed load's target is touched. Archives go straight to the encoding
 * module.
 */
#include "ostrel/pkg/session/store.h"

#include "ostrel/pkg/encoding/file.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/sync/codec.h"
#include "platform/secret.h"

namespace larimo::ostrel::session {

namespace {

Result<std::string> PathIn(std::string_view directory, std::string_view identifier,
                           std::string_view failure) {
  auto dir = filesystem::Ostrel(true, {directory});
  if (!dir) return Wrap(dir.error(), std::string(failure));
  if (identifier.empty()) return *dir;
  return *dir + "/" + std::string(identifier);
}

bool IsNetpipe(const url::URL& u) { return u.protocol() == url::kProtocolNetpipe; }

// Applies `transform` to the host name of each Netpipe URL of `session`.
template <typename F>
Status MapNetpipeHostnames(Session* session, F transform) {
  for (url::URL* u : {session->mutable_alpha(), session->mutable_beta()}) {
    // An empty host name is left empty and does not reach `transform`.
    if (!IsNetpipe(*u) || u->hostname().empty()) continue;
    auto mapped = transform(u->hostname());
    if (!mapped) return mapped.error();
    u->set_hostname(std::move(*mapped));
  }
  return Ok();
}

}  // namespace

Result<std::string> pathForSession(std::string_view identifier) {
  return PathIn("sessions", identifier, "unable to compute/create sessions directory");
}

Result<std::string> pathForArchive(std::string_view identifier) {
  return PathIn("archives", identifier, "unable to compute/create archives directory");
}

Status SaveSession(std::string_view path, const Session& session) {
  // The caller goes on using the plain host names, so only this copy is changed.
  Session stored = session;
  // LoadSession must pass the same directory to Unprotect; a changed home directory between saving
  // and loading breaks that match.
  const std::string dataDir = filesystem::HomeDirectory();
  if (auto st = MapNetpipeHostnames(
          &stored, [&](const std::string& plain) { return platform::Protect(dataDir, plain); });
      !st) {
    return Wrap(st.error(), "unable to protect endpoint credentials");
  }
  return encoding::MarshalAndSave(path, [&]() -> Result<std::string> {
    std::string bytes;
    if (!stored.SerializeToString(&bytes)) return NewError("unable to serialize session");
    return bytes;
  });
}

Status LoadSession(std::string_view path, Session* session) {
  // Parsed and opened here first, so `*session` is assigned only when both steps succeed.
  Session loaded;
  if (auto st = encoding::LoadAndUnmarshal(path,
                                           [&](std::string_view data) -> larimo::Status {
                                             if (!loaded.ParseFromArray(
                                                     data.data(), static_cast<int>(data.size()))) {
                                               return NewError("unable to parse session");
                                             }
                                             return Ok();
                                           });
      !st) {
    return st;
  }
  const std::string dataDir = filesystem::HomeDirectory();
  // Runs on plain host names from files as well as protected ones, so Unprotect has to accept both
  // forms.
  if (auto st = MapNetpipeHostnames(
          &loaded, [&](const std::string& value) { return platform::Unprotect(dataDir, value); });
      !st) {
    return Wrap(st.error(), "unable to open endpoint credentials");
  }
  *session = std::move(loaded);
  return Ok();
}

Status SaveArchive(std::string_view path, const sync::Archive& archive) {
  return encoding::MarshalAndSaveProtobuf(path, archive);
}

Status LoadArchive(std::string_view path, sync::Archive* archive) {
  return encoding::LoadAndUnmarshalProtobuf(path, archive);
}

}  // namespace larimo::ostrel::session
