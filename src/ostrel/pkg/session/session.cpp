/*
 * Gives session statuses their texts and validates the session records. Each EnsureValid checks
 * from the outside in and returns the first failure, wrapped with the name of the part that
 * failed; a State hands its Session to the Session check, which in turn runs the URL,
 * configuration and label checks. Label checks work differently: the helpers gather complaints in
 * a list, so one error can name several faults of the same key or value.
 */
#include "ostrel/pkg/session/session.h"

#include <array>
#include <cctype>

#include "ostrel/pkg/rsync/records.h"

namespace larimo::ostrel::session {

namespace {

struct StatusName {
  std::string_view name;
  std::string_view description;
};

// Indexed by the numeric status, so the rows must keep the order of the SessionStatus enum:
// Watching is 5 and finds the sixth row. A new status needs its row at the same position and a
// larger array size.
constexpr std::array<StatusName, 13> kStatusNames = {{
    {"Disconnected", "Waiting to connect"},
    {"HaltedOnRootDeletion", "Halted due to root deletion"},
    {"HaltedOnRootTypeChange", "Halted due to root type change"},
    {"ConnectingAlpha", "Connecting to alpha"},
    {"ConnectingBeta", "Connecting to beta"},
    {"Watching", "Watching for changes"},
    {"Scanning", "Scanning files"},
    {"WaitingForRescan", "Waiting 5 seconds for rescan"},
    {"Reconciling", "Reconciling changes"},
    {"StagingAlpha", "Staging files on alpha"},
    {"StagingBeta", "Staging files on beta"},
    {"Transitioning", "Applying changes"},
    {"Saving", "Saving archive"},
}};

// True for 0 to 12. Both readers of the table ask this first, since a status can be cast from any
// number.
bool InTable(SessionStatus s) { return s >= 0 && static_cast<size_t>(s) < kStatusNames.size(); }

// The cast matters where char is signed: passing a negative value to std::isalnum is undefined.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A label name: 1 to 63 of [A-Za-z0-9-_.], alphanumeric at both ends. Complaints are added
// to `out`.
void CheckName(std::string_view name, std::vector<std::string>* out) {
  if (name.empty() || name.size() > 63) {
    out->push_back("must be no more than 63 characters");
    // An empty name ends here because front() and back() below need at least one character. A name
    // that is too long goes on and may collect a second complaint.
    if (name.empty()) return;
  }
  bool charsOK = true;
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') charsOK = false;
  }
  // The ends are tested apart from the scan: "-a" has only permitted characters but still fails on
  // its first one.
  if (!charsOK || !IsAlnum(name.front()) || !IsAlnum(name.back())) {
    out->push_back(
        "a valid label must consist of alphanumeric characters, '-', '_' or '.', and must "
        "start and end with an alphanumeric character");
  }
}

// A DNS subdomain: at most 253 characters, dot-separated lower-case labels of
// [a-z0-9-], alphanumeric at both ends.
void CheckSubdomain(std::string_view prefix, std::vector<std::string>* out) {
  // Excess length does not stop the scan, so a long and malformed prefix gets both complaints.
  if (prefix.size() > 253) out->push_back("must be no more than 253 characters");
  bool ok = !prefix.empty();
  size_t start = 0;
  // The comparison includes the end so that a trailing dot is caught. For "a." the second round
  // starts at 2, equal to the size, finds an empty label and fails; with a plain "less than" the
  // prefix would pass.
  while (ok && start <= prefix.size()) {
    size_t dot = prefix.find('.', start);
    std::string_view label =
        prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) ok = false;
    for (char c : label) {
      if (!(std::islower(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
        ok = false;
      }
    }
    // `ok` is tested first because it is already false for an empty label, on which front() would
    // be undefined.
    if (ok && (label.front() == '-' || label.back() == '-')) ok = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) {
    out->push_back(
        "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', "
        "and must start and end with an alphanumeric character");
  }
}

// Joins the complaints with ", " into one error; an empty list means success.
Status Complaints(const std::vector<std::string>& list) {
  if (list.empty()) return Ok();
  std::string text;
  for (const auto& c : list) {
    if (!text.empty()) text += ", ";
    text += c;
  }
  return NewError(std::move(text));
}

}  // namespace

std::string String(SessionStatus status) {
  if (InTable(status)) return std::string(kStatusNames[status].name);
  return std::to_string(static_cast<int32_t>(status));
}

std::string_view Description(SessionStatus status) {
  if (InTable(status)) return kStatusNames[status].description;
  return "Unknown";
}

State Copy(const State& state) {
  State out = state;
  // The assignment above copied only the pointer. The new record lets the caller change one
  // session without altering the other; a null session stays null.
  if (state.session) out.session = std::make_shared<Session>(*state.session);
  return out;
}

Status EnsureLabelKeyValid(std::string_view key) {
  std::vector<std::string> complaints;
  std::string_view name = key;
  // Splits at the first slash only. In "a/b/c" the name is "b/c", which CheckName then refuses for
  // its slash.
  if (size_t slash = key.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) {
      complaints.push_back("prefix part must be non-empty");
    } else {
      CheckSubdomain(prefix, &complaints);
    }
  }
  // Runs even after a bad prefix, so faults in both parts are reported together.
  CheckName(name, &complaints);
  return Complaints(complaints);
}

Status EnsureLabelValueValid(std::string_view value) {
  // Must come before CheckName, which treats an empty name as a fault.
  if (value.empty()) return Ok();
  std::vector<std::string> complaints;
  CheckName(value, &complaints);
  return Complaints(complaints);
}

Status EnsureValid(const Session* s) {
  if (s == nullptr) return NewError("nil session");
  if (s->identifier().empty()) return NewError("invalid session identifier");
  if (s->version() != ::session::Version1) {
    return NewError("unknown or unsupported session version");
  }
  if (!s->has_creationtime()) return NewError("missing creation time");
  // An absent URL is passed as null, because the protobuf getter would return a default record
  // instead and hide that it is missing. The configurations below are handled the same way.
  if (auto st = url::EnsureValid(s->has_alpha() ? &s->alpha() : nullptr); !st) {
    return Wrap(st.error(), "invalid alpha URL");
  }
  if (auto st = url::EnsureValid(s->has_beta() ? &s->beta() : nullptr); !st) {
    return Wrap(st.error(), "invalid beta URL");
  }
  // The flag is false for the session-wide configuration and true for the two endpoint ones, which
  // may not set such fields as the synchronization mode.
  if (auto st = EnsureValid(s->has_configuration() ? &s->configuration() : nullptr, false); !st) {
    return Wrap(st.error(), "invalid configuration");
  }
  if (auto st = EnsureValid(s->has_configurationalpha() ? &s->configurationalpha() : nullptr, true);
      !st) {
    return Wrap(st.error(), "invalid alpha-specific configuration");
  }
  if (auto st = EnsureValid(s->has_configurationbeta() ? &s->configurationbeta() : nullptr, true);
      !st) {
    return Wrap(st.error(), "invalid beta-specific configuration");
  }
  // Protobuf maps have no fixed order, so with several bad labels the one reported can vary.
  for (const auto& [key, value] : s->labels()) {
    if (auto st = EnsureLabelKeyValid(key); !st) return Wrap(st.error(), "invalid label key");
    if (auto st = EnsureLabelValueValid(value); !st) {
      return Wrap(st.error(), "invalid label value");
    }
  }
  return Ok();
}

Status EnsureValid(const State* state) {
  if (state == nullptr) return NewError("nil state");
  if (auto st = EnsureValid(state->session.get()); !st) {
    return Wrap(st.error(), "invalid session");
  }
  // Staging status is optional and skipped when null, unlike the session, whose absence is an
  // error.
  if (state->stagingStatus) {
    if (auto st = rsync::EnsureValid(state->stagingStatus.get()); !st) {
      return Wrap(st.error(), "invalid staging status");
    }
  }
  for (const auto& c : state->conflicts) {
    if (auto st = sync::EnsureValid(&c); !st) return Wrap(st.error(), "invalid conflict detected");
  }
  for (const auto& p : state->alphaProblems) {
    if (auto st = sync::EnsureValid(&p); !st) {
      return Wrap(st.error(), "invalid alpha problem detected");
    }
  }
  for (const auto& p : state->betaProblems) {
    if (auto st = sync::EnsureValid(&p); !st) {
      return Wrap(st.error(), "invalid beta problem detected");
    }
  }
  return Ok();
}

Status EnsureValid(const Selection* selection) {
  if (selection == nullptr) return NewError("nil selection");
  int mechanisms = 0;
  if (selection->all()) ++mechanisms;
  if (selection->specifications_size() > 0) ++mechanisms;
  // Only counts whether a selector is given; its syntax is not checked here.
  if (!selection->labelselector().empty()) ++mechanisms;
  if (mechanisms > 1) return NewError("multiple selection mechanisms present");
  if (mechanisms == 0) return NewError("no selection mechanisms present");
  return Ok();
}

}  // namespace larimo::ostrel::session
