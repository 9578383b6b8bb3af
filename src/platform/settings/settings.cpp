/*
 * Keeps one Settings object for the process, made on the first request from the defaults and an
 * optional TOML file. LoadSettingsFile hands each known key to a reader for its type, which leaves
 * the target as it was when the key is absent. A mutex covers making and replacing the object, but
 * not the use of the reference that GetSettings returns.
 */
#include "platform/settings/settings.h"

#include <arpa/inet.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace larimo::platform {
namespace {

std::mutex g_mu;
std::unique_ptr<Settings> g_settings;

std::string ExecutableDir() {
  char buf[4096];
  // readlink adds no closing zero byte, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

// An exact_len of 0 accepts any length, even an empty text; otherwise bytes are counted, not
// characters. The target is written only after the checks pass.
Status ReadText(const toml::table& t, const char* key, size_t exact_len, std::string* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Ok();
  auto v = node->value<std::string>();
  if (!v) return Errorf("service.toml: {}: not a text", key);
  if (exact_len != 0 && v->size() != exact_len) {
    return Errorf("service.toml: {}: must be {} bytes", key, exact_len);
  }
  *out = *v;
  return Ok();
}

Status ReadBool(const toml::table& t, const char* key, bool* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Ok();
  auto v = node->value<bool>();
  if (!v) return Errorf("service.toml: {}: not a boolean", key);
  *out = *v;
  return Ok();
}

// An IPv4 address with an optional port.
bool IsEndpoint(const std::string& v) {
  std::string host = v;
  // Splits at the first colon, so an IPv6 address such as ::1 leaves an empty host and is refused.
  if (auto colon = v.find(':'); colon != std::string::npos) {
    host = v.substr(0, colon);
    std::string port = v.substr(colon + 1);
    // The length and digit checks come before std::stoi, which would throw on other input. 99999
    // passes them and fails the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
        std::stoi(port) > 65535) {
      return false;
    }
  }
  in_addr a{};
  // inet_pton takes dotted numbers only, so a host name like dns.example is refused.
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

Status ReadEndpoints(const toml::table& t, const char* key, std::vector<std::string>* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Ok();
  const toml::array* list = node->as_array();
  if (list == nullptr) return Errorf("service.toml: {}: not a list", key);
  // Collected apart, so a bad item leaves the caller's list untouched. An empty list is valid and
  // replaces the default.
  std::vector<std::string> got;
  for (const toml::node& item : *list) {
    auto v = item.value<std::string>();
    if (!v || !IsEndpoint(*v)) return Errorf("service.toml: {}: not an IPv4 address[:port]", key);
    got.push_back(*v);
  }
  *out = std::move(got);
  return Ok();
}

}  // namespace

// Keys are read in turn and the first error ends the work, so after a failure the settings may
// hold some of the file's values.
Status LoadSettingsFile(const std::string& path, Settings* s) {
  toml::table t;
  try {
    t = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return Errorf("service.toml: {}", e.description());
  }
  LARIMO_RETURN_IF_ERROR(ReadText(t, "cipherSalt", 16, &s->cipherSalt));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "stunKey", 16, &s->stunKey));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "stunIV", 16, &s->stunIV));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "tlsServerName", 0, &s->tlsServerName));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "clientCertFile", 0, &s->clientCertFile));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "clientKeyFile", 0, &s->clientKeyFile));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "caCertFile", 0, &s->caCertFile));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "apiRootBundle", 0, &s->apiRootBundle));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "pseudoUserToken", 36, &s->pseudoUserToken));
  LARIMO_RETURN_IF_ERROR(ReadBool(t, "allowLoopbackPeers", &s->allowLoopbackPeers));
  LARIMO_RETURN_IF_ERROR(ReadEndpoints(t, "httpDnsEndpoints", &s->httpDnsEndpoints));
  LARIMO_RETURN_IF_ERROR(ReadText(t, "updateHost", 0, &s->updateHost));
  return Ok();
}

const Settings& GetSettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_settings) {
    auto s = std::make_unique<Settings>();
    std::string file = ExecutableDir() + "/service.toml";
    if (std::filesystem::exists(file)) {
      // A file that is present but faulty is passed to Fatal with its message rather than ignored.
      if (auto st = LoadSettingsFile(file, s.get()); !st) Fatal(st.error().message());
    }
    g_settings = std::move(s);
  }
  return *g_settings;
}

void SetSettings(Settings s) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The former object is destroyed here, so references taken from GetSettings earlier must no
  // longer be used. When this comes before the first GetSettings, the file is not read at all.
  g_settings = std::make_unique<Settings>(std::move(s));
}

}  // namespace larimo::platform
