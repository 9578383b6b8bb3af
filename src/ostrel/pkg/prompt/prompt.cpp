/*
 * Keeps prompters in one process-wide map from identifier to a one-place channel, which serves as
 * both storage and lock: a message receives the prompter, calls it and sends it back. The map's
 * lock covers only the lookup, so a slow prompter holds up neither other prompters nor
 * registration. Unregistering erases the entry first, then closes the channel.
 */
#include "ostrel/pkg/prompt/prompt.h"

#include <map>

#include "base/chan.h"
#include "base/random.h"
#include "lib/sync/sync.h"

namespace larimo::ostrel::prompt {

namespace {

// One slot: a message takes the prompter out and puts it back when done.
using Slot = Chan<std::shared_ptr<Prompter>>;

struct Registry {
  std::shared_ptr<larimo::sync::RWMutex> mu = larimo::sync::NewRWMutex();
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;  // guarded by mu
};

Registry& TheRegistry() {
  // Never deleted, so code that runs during static destruction still finds the map.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

std::string RegisterPrompter(std::shared_ptr<Prompter> prompter) {
  auto slot = std::make_shared<Slot>(1);
  slot->TrySend(std::move(prompter));
  std::string identifier = NewUUID();
  Registry& r = TheRegistry();
  larimo::sync::WriteLock hold(*r.mu);
  r.slots.emplace(identifier, std::move(slot));
  return identifier;
}

void UnregisterPrompter(std::string_view identifier) {
  Registry& r = TheRegistry();
  std::shared_ptr<Slot> slot;
  {
    larimo::sync::WriteLock hold(*r.mu);
    auto it = r.slots.find(identifier);
    if (it == r.slots.end()) return;
    slot = std::move(it->second);
    r.slots.erase(it);
  }
  // Closing wakes waiting messages; a prompter still buffered in the slot is dropped with it.
  slot->Close();
  std::optional<std::shared_ptr<Prompter>> drained;
  (void)slot->TryRecv(&drained);
}

Status Message(std::string_view identifier, std::string_view text) {
  if (identifier.empty()) return Ok();
  Registry& r = TheRegistry();
  std::shared_ptr<Slot> slot;
  {
    larimo::sync::ReadLock hold(*r.mu);
    auto it = r.slots.find(identifier);
    if (it == r.slots.end()) return NewError("prompter not found");
    slot = it->second;
  }
  std::optional<std::shared_ptr<Prompter>> prompter = slot->Recv();
  // The slot may close just after Recv hands over the prompter; the second test then keeps it from
  // being called.
  if (!prompter || slot->closed()) return NewError("unable to acquire prompter");
  Status st = (*prompter)->Message(text);
  // Comes before the status is looked at, so a refused message still gives the prompter to the
  // next one.
  slot->TrySend(std::move(*prompter));
  if (!st) return Wrap(st.error(), "unable to message");
  return Ok();
}

}  // namespace larimo::ostrel::prompt
