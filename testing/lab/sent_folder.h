// The folder the tests of copies between devices send: nested and empty folders, an ignore
// file and a file it ignores, side files named like the receiver's journal, a symbolic link,
// an empty file, one of 3 MiB and, when asked, a larger one; all content random.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "testing/file_tree.h"

namespace larimo::lab {

using Tree = std::map<std::string, std::string>;

// The folder's entries, links shown by their targets (testutil::Links::kShow); a file of more
// than 64 bytes by its size and a hash of its content, so that a failure prints short lines.
inline Tree FolderTree(const std::filesystem::path& root) {
  Tree tree = testutil::FileTree(root, testutil::Links::kShow);
  for (auto& [path, content] : tree) {
    if (content.size() <= 64) continue;
    content = std::to_string(content.size()) + " bytes, hash " +
              std::to_string(std::hash<std::string>{}(content));
  }
  return tree;
}

// What a destination folder holds after a copy of the folder "tree" with the entries `tree`
// into it: that folder and nothing beside it (no side file of the receiver).
inline Tree CopiedInto(const Tree& tree) {
  Tree out{{"tree", "/"}};
  for (const auto& [path, content] : tree) out["tree/" + path] = content;
  return out;
}

struct SentFolder {
  Tree arrives;         // what a copy delivers: no ignored or side file, no link
  Tree staysAfterMove;  // what a move leaves at the source: only what it did not send
};

inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&out[i], &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Makes the folder at `src`; `bigBytes` above 0 adds "big/large.bin" of that size.
inline SentFolder MakeSentFolder(const std::filesystem::path& src, size_t bigBytes = 0) {
  using testutil::WriteFile;
  WriteFile(src / "empty.bin", "");
  WriteFile(src / "three.bin", RandomBytes(3 << 20, 1));
  if (bigBytes > 0) WriteFile(src / "big/large.bin", RandomBytes(bigBytes, 2));
  WriteFile(src / "nested/deeper/note.txt", "note");
  WriteFile(src / "skipped.log", "ignored");
  WriteFile(src / ".gitignore", "*.log\n");
  WriteFile(src / "three.bin.ops", "journal");
  WriteFile(src / "nested/deeper/note.txt.syn", "content");
  std::filesystem::create_directories(src / "nested/empty");
  std::filesystem::create_symlink("three.bin", src / "link");
  SentFolder f;
  f.arrives = FolderTree(src);
  for (const char* notSent :
       {"skipped.log", "three.bin.ops", "nested/deeper/note.txt.syn", "link"}) {
    f.staysAfterMove[notSent] = f.arrives[notSent];
    f.arrives.erase(notSent);
  }
  // The folders of a side file are not left empty.
  f.staysAfterMove["nested"] = f.staysAfterMove["nested/deeper"] = "/";
  return f;
}

}  // namespace larimo::lab
