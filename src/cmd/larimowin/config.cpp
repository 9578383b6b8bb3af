/*
 * Works out the client's settings from command-line flags and a TOML file, and saves them again.
 * ParseArgs starts from the built-in defaults, ReadConfigFile yields what was saved, and
 * MergeConfig joins the two. EncodeConfig writes the same keys that ReadConfigFile looks up, and
 * WriteFileAtomic puts the text in place through a temporary file. RemoveStaleTemps finds
 * leftovers by the name pattern WriteFileAtomic uses, so the two must change together.
 */
#include "cmd/larimowin/config.h"

#include <fcntl.h>
#include <signal.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace larimo::larimowin {

// Takes the arguments without the program name, which would end the flags at once. One or two
// dashes are accepted, the value follows "=" or is the next argument, and a repeated flag keeps
// its last value.
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs p;
  p.cfg.ServerAddr = kDefaultServer;
  p.cfg.LocalAddr = kDefaultLocal;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Split at the first "=", so "--server=a=b" gives the value "a=b". The value is taken before
      // `name` is cut short.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help ends parsing at once, so mistakes in later arguments go unreported.
    if (name == "h" || name == "help") {
      p.help = true;
      return p;
    }
    if (name != "server" && name != "local") {
      return Errorf("flag provided but not defined: -{}", name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -{}", name);
      // The next argument is taken as it stands, even with a leading dash: "-server -local" sets
      // the server address to "-local".
      value = args[++i];
    }
    if (name == "server") {
      p.cfg.ServerAddr = value;
      p.serverGiven = true;
    } else {
      p.cfg.LocalAddr = value;
      p.localGiven = true;
    }
  }
  return p;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -local string\n    \tlocal address (default \":8896\")\n  -server string\n    "
         "\tserver address (default \"" +
         kDefaultServer + "\")\n";
}

Result<ClientConfig> ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  toml::table t;
  try {
    t = toml::parse(ss.str(), path);
  } catch (const toml::parse_error& e) {
    return Errorf("{}: {}", path, e.description());
  }
  ClientConfig c;
  // A missing key leaves the field empty, which MergeConfig reads as "not set"; a value of another
  // type, such as a number, is an error.
  auto text = [&](const char* key, std::string* out) -> Status {
    const toml::node* n = t.get(key);
    if (n == nullptr) return Ok();
    auto v = n->value<std::string>();
    if (!v) return Errorf("{}: {} is not a string", path, key);
    *out = *v;
    return Ok();
  };
  LARIMO_RETURN_IF_ERROR(text("serverAddr", &c.ServerAddr));
  LARIMO_RETURN_IF_ERROR(text("localAddr", &c.LocalAddr));
  LARIMO_RETURN_IF_ERROR(text("cacheDir", &c.CacheDir));
  LARIMO_RETURN_IF_ERROR(text("deviceId", &c.DeviceId));
  LARIMO_RETURN_IF_ERROR(text("sessionId", &c.SessionId));
  return c;
}

// A flag beats the file only where its value differs from the default; an address equal to the
// default gives way to the file's, even if typed explicitly.
ClientConfig MergeConfig(const ParsedArgs& args, const ClientConfig& file) {
  ClientConfig c = args.cfg;
  if (c.ServerAddr == kDefaultServer && !file.ServerAddr.empty()) c.ServerAddr = file.ServerAddr;
  if (c.LocalAddr == kDefaultLocal && !file.LocalAddr.empty()) c.LocalAddr = file.LocalAddr;
  if (!file.CacheDir.empty()) c.CacheDir = file.CacheDir;
  c.SessionId = file.SessionId;
  return c;
}

namespace {

std::string Quote(const std::string& s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", ch);
          o += buf;
        } else {
          o += static_cast<char>(ch);
        }
    }
  }
  return o + "\"";
}

}  // namespace

// Empty fields are left out and read back as empty.
std::string EncodeConfig(const ClientConfig& cfg) {
  std::string out;
  auto line = [&](const char* key, const std::string& v) {
    if (!v.empty()) out += std::string(key) + " = " + Quote(v) + "\n";
  };
  line("serverAddr", cfg.ServerAddr);
  line("localAddr", cfg.LocalAddr);
  line("cacheDir", cfg.CacheDir);
  line("deviceId", cfg.DeviceId);
  line("sessionId", cfg.SessionId);
  return out;
}

Status WriteFileAtomic(const std::string& path, const std::string& text) {
  // Beside the target, because rename replaces a file atomically only within one file system. The
  // process id keeps two processes from sharing a temporary file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError(errno, "create " + tmp);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty file.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(e, "write " + path);
  }
  return Ok();
}

void RemoveStaleTemps(const std::string& path) {
  std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".tmp";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = name.substr(prefix.size());
    // Ten digits hold the largest 32-bit process id, 2147483647, and cannot overflow stoll.
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Signal 0 only tests whether the process exists, and EPERM means it does under another user.
    // A number too large for pid_t belongs to no process, so its file is removed.
    long long pid = std::stoll(digits);
    // A live process other than this one may be saving right now.
    if (pid != ::getpid() && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
        (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    ::unlink(e.path().c_str());  // a folder of that name stays
  }
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("get binary path failed: {}", ec.message());
  return p.lexically_normal().string();
}

// A variable set to nothing counts as unset. The last resort joins drive and path without a
// separator, as in "C:" and "\Users\me".
Result<std::string> HomeDir() {
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  if (auto h = env("HOME"); !h.empty()) return h;
  if (auto h = env("USERPROFILE"); !h.empty()) return h;
  auto drive = env("HOMEDRIVE"), path = env("HOMEPATH");
  if (drive.empty() || path.empty()) {
    return NewError("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");
  }
  return drive + path;
}

}  // namespace larimo::larimowin
