#include "conn/assets.h"

#include <fstream>
#include <sstream>

#include "lib/fs/filesystem.h"
#include "platform/settings/settings.h"

namespace larimo::conn {
namespace {

Result<std::string> ReadFile(const std::string& entry, const std::string& path) {
  if (path.empty()) return Errorf("Read \"{}\": no file configured", entry);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("Read \"{}\": cannot open {}", entry, path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Errorf("Read \"{}\": read error in {}", entry, path);
  return out.str();
}

}  // namespace

Result<std::string> Asset(const platform::Settings& s, std::string_view name) {
  std::string canon = fs::ToSlash(name);
  const std::string* file = nullptr;
  if (canon == kAssetCA) {
    file = &s.caCertFile;
  } else if (canon == kAssetClientCert) {
    file = &s.clientCertFile;
  } else if (canon == kAssetClientKey) {
    file = &s.clientKeyFile;
  } else {
    return Errorf("Asset {} not found", name);
  }
  auto data = ReadFile(canon, *file);
  if (!data) return Errorf("Asset {} can't read by error: {}", name, data.error());
  return data;
}

std::string MustAsset(const platform::Settings& settings, std::string_view name) {
  auto a = Asset(settings, name);
  if (!a) Fatalf("asset: Asset({}): {}", name, a.error());
  return *a;
}

}  // namespace larimo::conn
