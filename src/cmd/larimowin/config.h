// The configuration of the tray program: the command line (-server, -local), config.toml
// beside the executable, and the values fixed at start (executable folder, data folder).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace larimo::larimowin {

inline constexpr const char* kDefaultServer = "https://www.larimo.cloud:443";
inline constexpr const char* kDefaultLocal = ":8896";
inline constexpr const char* kConfigFile = "config.toml";

// Keys serverAddr, localAddr, cacheDir, deviceId, sessionId; empty values are left out.
struct ClientConfig {
  std::string ServerAddr;
  std::string LocalAddr;
  std::string CacheDir;
  std::string DeviceId;
  std::string SessionId;  // a credential: protected in the file
};

struct ParsedArgs {
  ClientConfig cfg;
  bool serverGiven = false;
  bool localGiven = false;
  bool help = false;
};
// The Go-style flags "-server x", "-server=x", "--local x". An unknown flag or a missing
// value is an error whose text is printed before the usage.
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// Reads config.toml; an error when it cannot be read or is not valid TOML.
Result<ClientConfig> ReadConfigFile(const std::string& path);
// Command line over file: a flag given (or differing from its default) wins; the file's
// cacheDir is taken when set; its sessionId always; its deviceId never.
ClientConfig MergeConfig(const ParsedArgs& args, const ClientConfig& file);
// One `key = "value"` line per non-empty field, in field order.
std::string EncodeConfig(const ClientConfig& cfg);
// Writes `text` to `path` through a temporary file (`path` + ".tmp" + the process id) and a
// rename, mode 0600.
Status WriteFileAtomic(const std::string& path, const std::string& text);
// Removes the temporary files of WriteFileAtomic for `path` that a process ended during a
// save left behind: those whose process id names no running process other than this one.
void RemoveStaleTemps(const std::string& path);

// The running executable's path, cleaned.
Result<std::string> ExecutablePath();
// HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH.
Result<std::string> HomeDir();

}  // namespace larimo::larimowin
