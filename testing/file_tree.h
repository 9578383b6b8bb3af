// Small file helpers for tests that compare folder trees by content.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace larimo::testutil {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `content` over the file at `p`, making its folders first.
inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// How FileTree shows a symbolic link: as what it leads to, or as "-> " and its target.
enum class Links { kFollow, kShow };

// The tree under `root` as relative path -> content, "/" for a folder; empty when `root` is
// missing. Entries vanishing during the walk (a sync at work) end it instead of throwing,
// so a caller polling for a state simply looks again.
inline std::map<std::string, std::string> FileTree(const std::filesystem::path& root,
                                                   Links links = Links::kFollow) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: fs::relative would resolve a link to its target's name.
    std::string& entry = out[it->path().lexically_relative(root).string()];
    std::error_code lec;
    if (links == Links::kShow && it->is_symlink(lec)) {
      entry = "-> " + fs::read_symlink(it->path(), lec).string();
    } else {
      entry = it->is_directory() ? "/" : ReadFile(it->path());
    }
  }
  return out;
}

}  // namespace larimo::testutil
