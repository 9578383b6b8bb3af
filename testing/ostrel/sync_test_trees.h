// Tree builders and a counting hasher for the module's tests.
#pragma once

#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/pkg/sync/entry.h"
#include "ostrel/pkg/sync/hasher.h"

namespace larimo::ostrel::sync::testing {

inline EntryPtr Dir(std::initializer_list<std::pair<std::string, EntryPtr>> children = {}) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::Directory;
  if (children.size() != 0) e->contents.emplace(children.begin(), children.end());
  return e;
}

inline EntryPtr File(std::string digest, bool executable = false) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::File;
  e->digest = std::move(digest);
  e->executable = executable;
  return e;
}

inline EntryPtr Link(std::string target) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::Symlink;
  e->target = std::move(target);
  return e;
}

// The entry at `path` below `root`, absent when nothing is there.
inline EntryPtr At(const EntryPtr& root, std::string_view path) {
  EntryPtr e = root;
  while (!path.empty() && e) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!e->contents) return nullptr;
    auto it = e->contents->find(name);
    e = it == e->contents->end() ? nullptr : it->second;
  }
  return e;
}

// Lower-case hex of raw digest bytes.
inline std::string Hex(std::string_view d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SHA-1 that counts the files it hashed, and can run an action at the first write of a
// file (to change the file while it is read).
class CountingHasher final : public Hasher {
 public:
  void Reset() override {
    ++files;
    first_ = true;
    inner_->Reset();
  }
  void Write(Bytes data) override {
    if (first_ && onFirstWrite) onFirstWrite();
    first_ = false;
    inner_->Write(data);
  }
  std::string Sum() override { return inner_->Sum(); }

  int files = 0;
  std::function<void()> onFirstWrite;

 private:
  std::unique_ptr<Hasher> inner_ = NewSHA1Hasher();
  bool first_ = false;
};

}  // namespace larimo::ostrel::sync::testing
