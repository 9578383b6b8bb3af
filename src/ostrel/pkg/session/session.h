// The records of a session: the Session itself (kept in the session file), the State that
// reports on it, the Selection that addresses sessions, and label checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/rsync/records.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/sync/conflict.h"
#include "ostrel/pkg/sync/problem.h"
#include "ostrel/pkg/url/url.h"
#include "session/selection.pb.h"
#include "session/session.pb.h"

namespace larimo::ostrel::session {

using Session = ::session::Session;
using Selection = ::session::Selection;

// What the controller of a session is doing. (Named apart from larimo::Status, the result
// type every function here returns.)
enum SessionStatus : int32_t {
  Disconnected = 0,
  HaltedOnRootDeletion = 1,
  HaltedOnRootTypeChange = 2,
  ConnectingAlpha = 3,
  ConnectingBeta = 4,
  Watching = 5,
  Scanning = 6,
  WaitingForRescan = 7,
  Reconciling = 8,
  StagingAlpha = 9,
  StagingBeta = 10,
  Transitioning = 11,
  Saving = 12,
};

// The status's name ("Watching"), or its decimal number outside the table.
std::string String(SessionStatus status);
// "Watching for changes"; "Unknown" outside the table.
std::string_view Description(SessionStatus status);

// The report on one session. Copies share everything below the session record.
struct State {
  std::shared_ptr<Session> session;
  SessionStatus status = Disconnected;
  bool alphaConnected = false;
  bool betaConnected = false;
  std::string lastError;
  uint64_t successfulSynchronizationCycles = 0;
  std::shared_ptr<const rsync::ReceiverStatus> stagingStatus;
  std::vector<sync::Conflict> conflicts;  // slim copies
  std::vector<sync::Problem> alphaProblems;
  std::vector<sync::Problem> betaProblems;
};

// The same values with a copy of the session record of its own.
State Copy(const State& state);

Status EnsureValid(const Session* session);
Status EnsureValid(const State* state);
// Exactly one of `all`, `specifications` and `labelSelector` must be used.
Status EnsureValid(const Selection* selection);

// The common label syntax: a key is an optional DNS-subdomain prefix and "/" before a name
// of at most 63 letters, digits, "-", "_" and ".", beginning and ending with a letter or
// digit; a value is empty or such a name.
Status EnsureLabelKeyValid(std::string_view key);
Status EnsureLabelValueValid(std::string_view value);

}  // namespace larimo::ostrel::session
