/*
 * Sorts a file by its last extension alone; the content is never read. The classes are built on
 * first use and tried in order, so "a.TAR.GZ" becomes ".gz" and gives "archive".
 */
#include "utils/file_icon.h"

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "utils/archive.h"

namespace larimo::utils {
namespace {

using Endings = std::set<std::string, std::less<>>;

Endings MakeEndings(std::string_view list) {
  Endings out;
  size_t i = 0;
  // For "a,b" this adds ".a", then ".b", and ends with i at 4. The dot is put in front because
  // Extension returns it too.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    out.insert("." + std::string(list.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

const std::vector<std::pair<std::string, Endings>>& Classes() {
  // The order decides when an ending is in two classes. The table is never freed, so references to
  // it stay valid.
  static const auto* kClasses = new std::vector<std::pair<std::string, Endings>>{
      {"archive", MakeEndings("zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz,rar")},
      {"image", MakeEndings("jpg,jpeg,png,ico,webp,exif,tif,psd,svg,bmp,heic")},
      {"video", MakeEndings("mpeg,mpg,dat,avi,mov,asf,wmv,3gp,mkv,flv,f4v,rmvb,webm,qsv,mp4")},
      {"music", MakeEndings("mp3,wma,midi,amr,ape,flac,aac")},
      {"doc", MakeEndings("docx,doc,dotx,dot,rtf,txt,pdf,xml")},
  };
  return *kClasses;
}

}  // namespace

std::string GetFileIcon(std::string_view path, bool isDir) {
  if (isDir) return "dir";
  std::string ext = AsciiLower(Extension(path));
  if (ext.empty()) return "other";
  for (const auto& [name, endings] : Classes()) {
    if (endings.count(ext)) return name;
  }
  return "other";
}

}  // namespace larimo::utils
