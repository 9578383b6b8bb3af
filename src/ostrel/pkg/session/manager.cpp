/*
 * Keeps a map from session identifier to controller and carries out requests on the controllers
 * that a Selection picks. List, Flush, Pause, Resume and Terminate all go through
 * selectControllers, which copies shared pointers out under the lock; the controllers are then
 * called with the lock released. The lock is built on the same tracker that List waits on and that
 * new controllers receive. Shutdown poisons that tracker, which ends listing.
 */
#include "ostrel/pkg/session/manager.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/session/store.h"

namespace larimo::ostrel::session {

namespace {

// One condition of a label selector. A bare key keeps the default kExists and an empty value.
struct Requirement {
  std::string key;
  std::string value;
  enum { kEquals, kNotEquals, kExists } op = kExists;
};

// Strips spaces only; tabs and newlines stay in the text and reach the label checks.
std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Comma-separated requirements: "key", "key=value", "key==value", "key!=value".
Result<std::vector<Requirement>> ParseSelector(std::string_view text) {
  std::vector<Requirement> out;
  size_t start = 0;
  // The test is <= so that an empty text or a trailing comma still yields a last, empty part. For
  // "a," the second round starts at 2, equal to the size, and its empty key goes to the key check
  // instead of being dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    Requirement r;
    // "!=" is looked for first because it contains '='. Otherwise "a!=b" would be read as key "a!"
    // equal to "b".
    if (size_t ne = part.find("!="); ne != std::string_view::npos) {
      r = {Trim(part.substr(0, ne)), Trim(part.substr(ne + 2)), Requirement::kNotEquals};
    } else if (size_t eq = part.find('='); eq != std::string_view::npos) {
      // Skips one or two signs: in "a=b" the '=' is at 1 and the value starts at 2, in "a==b" it
      // starts at 3.
      size_t after = part.substr(eq + 1).starts_with("=") ? eq + 2 : eq + 1;
      r = {Trim(part.substr(0, eq)), Trim(part.substr(after)), Requirement::kEquals};
    } else {
      r.key = Trim(part);
    }
    if (auto st = EnsureLabelKeyValid(r.key); !st) return st.error();
    if (auto st = EnsureLabelValueValid(r.value); !st) return st.error();
    out.push_back(std::move(r));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// All requirements must hold, so the first one that fails decides. A not-equals requirement also
// accepts a session without the key: "env!=prod" matches one that has no "env" label.
bool Matches(const std::vector<Requirement>& reqs, const Session& s) {
  for (const Requirement& r : reqs) {
    auto it = s.labels().find(r.key);
    const bool has = it != s.labels().end();
    switch (r.op) {
      case Requirement::kExists:
        if (!has) return false;
        break;
      case Requirement::kEquals:
        if (!has || it->second != r.value) return false;
        break;
      case Requirement::kNotEquals:
        if (has && it->second == r.value) return false;
        break;
    }
  }
  return true;
}

// The host name of a Netpipe URL is the request record's JSON, which holds the user's
// token: the token is taken out before anything is matched against the text.
std::string MatchableHostname(const url::URL& u) {
  if (u.protocol() != url::kProtocolNetpipe) return u.hostname();
  // The false argument turns exceptions off, so malformed text comes back as a discarded value.
  // The empty result then matches no specification, as those are at least five characters long by
  // this point.
  auto parsed = nlohmann::json::parse(u.hostname(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  parsed.erase("userToken");
  // The match runs against this compact dump with its keys in sorted order, not against the
  // spacing or order of the original host name.
  return parsed.dump();
}

// The identifier must begin with the specification, while paths and host names may contain it
// anywhere. The caller has already refused short and empty specifications; an empty one would
// match every session.
bool PartialMatch(const std::string& spec, const std::string& id, const Session& s) {
  return id.starts_with(spec) || s.alpha().path().find(spec) != std::string::npos ||
         s.beta().path().find(spec) != std::string::npos ||
         MatchableHostname(s.alpha()).find(spec) != std::string::npos ||
         MatchableHostname(s.beta()).find(spec) != std::string::npos;
}

}  // namespace

// Members are initialised in declaration order, so tracker_ must stay declared before
// sessionsLock_, which is built from it.
Manager::Manager() : tracker_(std::make_shared<state::Tracker>()), sessionsLock_(tracker_) {}

Result<std::unique_ptr<Manager>> NewManager() {
  std::unique_ptr<Manager> m(new Manager());
  auto dir = pathForSession("");
  if (!dir) return Wrap(dir.error(), "unable to compute sessions directory");
  auto entries = filesystem::DirectoryContentsByPath(*dir);
  if (!entries) return Wrap(entries.error(), "unable to read contents of sessions directory");
  for (const auto& e : *entries) {
    // The name of the directory entry serves as the session identifier, both for loading and as
    // the map key.
    auto c = controller::loadSession(m->tracker_, e.Name);
    if (!c) {
      std::fprintf(stderr, "load session failed, id=%s %s\n", e.Name.c_str(),
                   c.error().message().c_str());
      continue;
    }
    m->sessions_[e.Name] = *c;
  }
  return m;
}

Result<std::string> Manager::Create(const url::URL& alpha, const url::URL& beta,
                                    const Configuration& configuration,
                                    const Configuration& configurationAlpha,
                                    const Configuration& configurationBeta,
                                    const std::map<std::string, std::string>& labels,
                                    std::string_view prompter) {
  // Held for the whole creation, while sessionsLock_ is taken only for the insertion below, so
  // other requests can still select sessions while a new one is being set up.
  std::lock_guard<std::mutex> creating(createLock_);
  auto c = controller::newSession(tracker_, alpha, beta, configuration, configurationAlpha,
                                  configurationBeta, labels, prompter);
  if (!c) return c.error();
  std::string id = (*c)->session()->identifier();
  sessionsLock_.Lock();
  sessions_[id] = *c;
  sessionsLock_.Unlock();
  return id;
}

Result<std::vector<std::shared_ptr<controller>>> Manager::selectControllers(
    const Selection& selection) {
  sessionsLock_.Lock();
  // Releases the lock on every return path, errors included. Selecting changes nothing, hence the
  // release without notification; Create and Terminate, which alter the map, use the plain Unlock.
  struct Release {
    state::TrackingLock& lock;
    ~Release() { lock.UnlockWithoutNotify(); }
  } release{sessionsLock_};
  std::vector<std::shared_ptr<controller>> out;
  // The ways of selecting are tried in a fixed order: all, then specifications, then the label
  // selector. The first one present is used and the rest are ignored.
  if (selection.all()) {
    for (const auto& [id, c] : sessions_) out.push_back(c);
    return out;
  }
  if (selection.specifications_size() > 0) {
    // Results follow the order of the specifications, and two that name the same session yield it
    // twice. One bad specification fails the whole selection.
    for (const std::string& spec : selection.specifications()) {
      if (spec.empty()) return NewError("empty session specification is invalid");
      if (spec.size() < kMinimumSpecificationLength) {
        return Errorf("session specification must be at least {} characters",
                      kMinimumSpecificationLength);
      }
      // An exact identifier wins outright; partial matches are then tried in identifier
      // order and must be unique.
      if (auto exact = sessions_.find(spec); exact != sessions_.end()) {
        out.push_back(exact->second);
        continue;
      }
      std::shared_ptr<controller> match;
      for (const auto& [id, c] : sessions_) {
        if (PartialMatch(spec, id, *c->session())) {
          // The loop runs on after a first match, because only a second one shows that the
          // specification is ambiguous.
          if (match) return Errorf("specification \"{}\" matches multiple sessions", spec);
          match = c;
        }
      }
      if (!match) return Errorf("specification \"{}\" doesn't match any sessions", spec);
      out.push_back(match);
    }
    return out;
  }
  if (!selection.labelselector().empty()) {
    auto reqs = ParseSelector(selection.labelselector());
    if (!reqs) return Wrap(reqs.error(), "unable to parse label selector");
    // A selector that fits no session gives an empty list and succeeds, unlike a specification
    // without a match.
    for (const auto& [id, c] : sessions_) {
      if (Matches(*reqs, *c->session())) out.push_back(c);
    }
    return out;
  }
  return NewError("invalid session selection");
}

Result<std::pair<uint64_t, std::vector<State>>> Manager::List(const Selection& selection,
                                                              uint64_t previousIndex) {
  // The index is taken before the states are read. A change in between may already show in the
  // states, and a caller that passes this index back can then be told of it again rather than miss
  // it.
  state::ChangeState cs = tracker_->WaitForChange(previousIndex);
  if (cs.poisoned) return NewError("state tracking terminated");
  auto selected = selectControllers(selection);
  if (!selected) return Wrap(selected.error(), "unable to locate requested sessions");
  std::vector<State> states;
  for (const auto& c : *selected) states.push_back(c->currentState());
  // Seconds are compared first and nanoseconds only on a tie, so 5 s 900 ns comes before 6 s 100
  // ns. Equal times keep the order of selection.
  std::stable_sort(states.begin(), states.end(), [](const State& a, const State& b) {
    const auto& ta = a.session->creationtime();
    const auto& tb = b.session->creationtime();
    if (ta.seconds() != tb.seconds()) return ta.seconds() < tb.seconds();
    return ta.nanos() < tb.nanos();
  });
  return std::make_pair(cs.index, std::move(states));
}

larimo::Status Manager::Flush(const Selection& selection, std::string_view prompter, bool skipWait,
                              const ContextPtr& ctx) {
  auto selected = selectControllers(selection);
  if (!selected) return Wrap(selected.error(), "unable to locate requested sessions");
  // Stops at the first failure: sessions before it have been flushed, those after it are left
  // alone. Pause, Resume and Terminate go through their lists in the same way.
  for (const auto& c : *selected) {
    if (auto st = c->flush(prompter, skipWait, ctx); !st) {
      return Wrap(st.error(), "unable to flush session");
    }
  }
  return Ok();
}

larimo::Status Manager::Pause(const Selection& selection, std::string_view prompter) {
  auto selected = selectControllers(selection);
  if (!selected) return Wrap(selected.error(), "unable to locate requested sessions");
  for (const auto& c : *selected) {
    if (auto st = c->halt(HaltModePause, prompter); !st) {
      return Wrap(st.error(), "unable to pause session");
    }
  }
  return Ok();
}

larimo::Status Manager::Resume(const Selection& selection, std::string_view prompter) {
  auto selected = selectControllers(selection);
  if (!selected) return Wrap(selected.error(), "unable to locate requested sessions");
  for (const auto& c : *selected) {
    if (auto st = c->resume(prompter); !st) return Wrap(st.error(), "unable to resume session");
  }
  return Ok();
}

larimo::Status Manager::Terminate(const Selection& selection, std::string_view prompter) {
  auto selected = selectControllers(selection);
  if (!selected) return Wrap(selected.error(), "unable to locate requested sessions");
  for (const auto& c : *selected) {
    if (auto st = c->halt(HaltModeTerminate, prompter); !st) {
      return Wrap(st.error(), "unable to terminate session");
    }
    // A session leaves the map only after its halt succeeded, so one that failed can still be
    // selected. The loop walks the selected copy, so erasing here does not disturb it, and the
    // copy keeps the controller alive.
    sessionsLock_.Lock();
    sessions_.erase(c->session()->identifier());
    sessionsLock_.Unlock();
  }
  return Ok();
}

void Manager::Shutdown() {
  tracker_->Poison();
  sessionsLock_.Lock();
  // Halt results are dropped so that one failure does not keep the remaining sessions from being
  // halted. The lock stays held throughout, so selections and insertions wait until the loop is
  // done.
  for (const auto& [id, c] : sessions_) (void)c->halt(HaltModeShutdown, "");
  sessionsLock_.UnlockWithoutNotify();
}

}  // namespace larimo::ostrel::session
