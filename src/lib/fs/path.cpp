// Path rules of the file-system layer: cleaning, joining, the canonical relative form,
// case folding and tilde expansion.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fs/filesystem.h"

namespace larimo::fs {

std::string ToSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

// True when cleaning would give the path back unchanged: no empty, "." or ".." element and
// no trailing slash (beyond the root itself). Most paths handed in are already clean.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  size_t i = path[0] == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Kept elements, as ranges of `path`; ".." elements stay only where nothing precedes
  // them in a relative path.
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  s.append(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

namespace {

bool Climbs(std::string_view cleaned) { return cleaned == ".." || cleaned.substr(0, 3) == "../"; }

}  // namespace

Result<std::string> Canonicalize(std::string_view path) {
  // Two leading backslashes name another machine's share, never a place below a root.
  if (path.substr(0, 2) == "\\\\") return ErrNotRelative;
  std::string cleaned = CleanPath(path);
  if (Climbs(cleaned)) return ErrNotRelative;
  // A backslash is a plain character here, but paths that reach this layer may have come
  // from a system where it separates: refuse any path that would climb out when read so.
  if (path.find('\\') != std::string_view::npos) {
    if (Climbs(CleanPath(ToSlash(path)))) return ErrNotRelative;
  }
  if (cleaned[0] == '/') {
    if (cleaned.size() == 1) return std::string(".");
    return cleaned.substr(1);
  }
  return cleaned;
}

std::string UnicodeLowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    cp = utf8proc_tolower(utf8proc_toupper(cp));
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

Result<std::string> ExpandTilde(std::string_view path) {
  auto home = [&]() -> Result<std::string> {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0') return ErrNoHome;
    return std::string(h);
  };
  if (path == "~") return home();
  if (path.substr(0, 2) != "~/") return std::string(path);
  LARIMO_ASSIGN_OR_RETURN(std::string h, home());
  return JoinPath(h, path.substr(2));
}

}  // namespace larimo::fs
