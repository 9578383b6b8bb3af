/*
 * Keeps one map from URL protocol to handler behind a mutex. Registration overwrites the entry,
 * and lookup hands out a shared pointer, so a handler in use stays alive after the lock is
 * released, even when it is replaced.
 */
#include "ostrel/pkg/session/protocol.h"

#include <map>
#include <mutex>

namespace larimo::ostrel::session {

namespace {

std::mutex& TableLock() {
  static std::mutex mu;
  return mu;
}

std::map<int, std::shared_ptr<ProtocolHandler>>& Table() {
  // Not deleted at exit, so calls made during static destruction still find the map.
  static auto* table = new std::map<int, std::shared_ptr<ProtocolHandler>>();
  return *table;
}

}  // namespace

void RegisterProtocolHandler(url::Protocol protocol, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard<std::mutex> lock(TableLock());
  Table()[protocol] = std::move(handler);
}

std::shared_ptr<ProtocolHandler> LookupProtocolHandler(url::Protocol protocol, bool* found) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(protocol);
  *found = it != Table().end();
  if (!*found) return nullptr;
  if (!it->second) Fatal("nil protocol handler registered");
  return it->second;
}

}  // namespace larimo::ostrel::session
