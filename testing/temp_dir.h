// A temporary folder for tests, removed with everything in it at the end of the scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace larimo::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larimo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }

 private:
  std::string path_;
};

// The sync engine keeps the data folder of the first application of a process for the rest
// of the process, so applications of later tests write below a folder that its own test has
// already removed. Called with each application's temporary folder, this removes the first
// one once more when the process ends.
inline void RemoveFirstAppFolderAtExit(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    static const std::string* first = new std::string(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*first, ec);
    });
  });
}

}  // namespace larimo::testutil
