// Self-update: version texts, and the time limits and seams of AppBase's TryUpgrade,
// CheckVersion and doUpdate (upgrade.cpp).
//
// The trust model: the manifest (version and SHA-256) and the executable come from the
// same operator's host over TLS verified against the system's roots; a download runs only
// after its digest matched the manifest's. Plain http is accepted for a loopback host
// only (tests and `make run`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace larimo::app {

extern const Error& ErrIgnoreUpgrade;  // "ignore upgrade": TryUpgrade's only answer
extern const Error& ErrNoNeedUpdate;   // "no need update"

// At most one update attempt per this interval.
inline constexpr Duration kUpgradeInterval = std::chrono::minutes(15);
// After a swap the restart waits kUpgradeWaitBase plus a random whole number of seconds
// below kUpgradeWaitSpreadS, so that many clients do not restart at once.
inline constexpr Duration kUpgradeWaitBase = std::chrono::seconds(8);
inline constexpr int kUpgradeWaitSpreadS = 180;
inline constexpr size_t kMaxManifestBytes = 64 * 1024;
inline constexpr Duration kUpgradeConnectTimeout = std::chrono::seconds(30);
// A fetch that moves fewer than kUpgradeMinRate bytes per second for kUpgradeStallTime
// fails, so a stalled server cannot hold the monitor task.
inline constexpr int64_t kUpgradeMinRate = 1024;
inline constexpr Duration kUpgradeStallTime = std::chrono::seconds(60);

struct UpgradeOptions {
  Clock* clock = nullptr;  // of the throttle; the system clock when null
  Duration waitBase = kUpgradeWaitBase;
  int waitSpreadS = kUpgradeWaitSpreadS;
  // The running executable as resolved at start-up; empty: resolved by NewAppBase.
  std::string exePath;
};

// An optional leading "v", dotted decimal numbers, an optional pre-release part after "-"
// and an optional build part after "+".
struct Version {
  std::vector<uint64_t> numbers;
  std::string pre;
  std::string build;
};
Result<Version> ParseVersion(std::string_view text);
// Numbers segment by segment (a missing one counts as 0); at equal numbers a version with a
// pre-release part is older than one without, and pre-release parts compare as text. The
// build part is not compared. Negative, zero or positive.
int CompareVersions(const Version& a, const Version& b);

// Whether `url` may be fetched for updates: https, or http to a loopback host.
bool UpdateUrlAllowed(std::string_view url);

}  // namespace larimo::app
