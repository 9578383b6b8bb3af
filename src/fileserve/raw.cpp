// The routes that move file content: the raw-file route with its folder page, the
// online-image route and the multipart upload.
#include <algorithm>

#include "api/errors.h"
#include "base/ascii.h"
#include "fileserve/etag_cache.h"
#include "fileserve/fileserve.h"
#include "fileserve/resp.h"
#include "lib/fs/filesystem.h"
#include "lib/http/content.h"
#include "lib/http/multipart.h"
#include "utils/fingerprint.h"
#include "utils/timetext.h"

namespace larimo::fileserve {
namespace {

// Bytes of a text field of an upload form, at most.
constexpr size_t kMaxFormField = 64 * 1024;

// The error objects are never deleted, so references to them stay valid even while the process
// exits.
const Error& ErrDestinationFirst = *new Error(NewError("should be destination first"));
const Error& ErrDestinationEmpty = *new Error(NewError("destination is empty"));

bool IsSlashRune(char c) { return c == '/' || c == '\\'; }

// True only if a whole element is "..": "a/../b" and "a\..\b" match, "a..b.txt" does not. The
// first search spares most paths the split.
bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  // `i` may equal the size, which gives one last empty element; the step past it ends the loop.
  while (i <= v.size()) {
    size_t j = i;
    while (j < v.size() && !IsSlashRune(v[j])) ++j;
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The client gets only these fixed texts. Whatever is neither missing nor forbidden, such as a
// foreign device, becomes a 500.
std::pair<std::string, int> ToHTTPError(const Error& err) {
  if (Is(err, fs::ErrNotExist) || Is(err, api::ErrFileNotExist)) return {"404 page not found", 404};
  if (Is(err, fs::ErrPermission)) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

// Headers that keep a served file from acting as a page of this origin.
void SandboxHeaders(http::ResponseWriter& w) {
  // "nosniff" stops the browser from guessing another type, and "sandbox" without exceptions
  // blocks scripts and gives the content an origin of its own.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Security-Policy", "sandbox");
}

void HttpError(http::ResponseWriter& w, const Error& err) {
  auto [text, code] = ToHTTPError(err);
  http::WriteError(w, text, code);
}

void DirList(http::ResponseWriter& w, http::Request& r, api::HttpFile& dir) {
  // All entries are read before the first byte is sent, so a failure can still answer 500.
  auto entries = dir.Readdir(-1);
  if (!entries.ok()) {
    http::WriteError(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::pair<std::string, bool>> names;
  names.reserve(entries->size());
  for (const auto& e : *entries) names.emplace_back(e->Name(), e->IsDir());
  std::sort(names.begin(), names.end());
  std::string query;
  if (!r.rawQuery.empty()) query = "?" + http::EncodeQuery(r.Query());
  std::string page = "<pre>\n";
  for (const auto& [name, isDir] : names) {
    std::string shown = isDir ? name + "/" : name;
    std::string link = http::PathEscape(shown);
    size_t colon = shown.find(':');
    // A browser would read "a:b" as a link with scheme "a", so it becomes "./a:b". For a file
    // without a slash `find` returns npos, the largest value, and the test still holds.
    if (colon != std::string::npos && colon < shown.find('/')) link = "./" + link;
    page +=
        "<a href=\"" + http::HTMLEscape(link + query) + "\">" + http::HTMLEscape(shown) + "</a>\n";
  }
  page += "</pre>\n";
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(AsBytes(page));
}

// "a/b//" gives "b"; an empty path or one of slashes alone gives an empty string.
std::string LastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

}  // namespace

void ServeRaw(http::ResponseWriter& w, http::Request& r, const http::Params& p,
              api::FileExplorer& explorer) {
  // Set before any check, so that errors, redirects and folder pages carry these headers too.
  SandboxHeaders(w);
  std::string path = p.ByName("filepath");
  r.path = path;
  if (path.empty() || ContainsDotDot(path)) {
    http::WriteError(w, "invalid URL path", 400);
    return;
  }
  auto opened = explorer.Open(path);
  if (!opened.ok()) {
    FileserveLog().Debugf("open path={} failed err={}", path, opened.error());
    HttpError(w, opened.error());
    return;
  }
  api::HttpFilePtr file = std::move(*opened);
  // Closes the file on every return below. It is declared after `file` and so destroyed before it,
  // while the pointer is still valid.
  struct Closer {
    api::HttpFile* f;
    ~Closer() { (void)f->Close(); }
  } closer{file.get()};
  auto info = file->Stat();
  if (!info.ok()) {
    HttpError(w, info.error());
    return;
  }
  std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  if ((*info)->IsDir()) {
    // `back()` needs a non-empty path, which the check at the top ensures.
    if (path.back() == '/') {
      DirList(w, r, *file);
    } else {
      // The links of the folder page are relative, so the address must end in a slash for them to
      // resolve inside the folder.
      http::Redirect(w, r, "/fileserve" + http::PathEscape(path) + "/" + query, 301);
    }
    return;
  }
  if (path.back() == '/') {
    http::Redirect(w, r, "/fileserve" + http::PathEscape(path.substr(0, path.size() - 1)) + query,
                   301);
    return;
  }
  bool present = false;
  std::string viewFrom = r.QueryFirst("viewFrom", &present);
  // A missing `viewFrom` counts as a view, but an empty one does not. Range requests and 304
  // answers count too, since this runs before ServeContent.
  if (!present || viewFrom == "normal") explorer.RecentClick(r.Context(), "view", path);
  auto hash = CachedFingerprint(ServedEtags(), *file, **info);
  w.Headers().Set("Etag", "\"" + (hash.ok() ? *hash : std::string()) + "\"");
  // ServeContent reads at offsets: where hashing left the file's position does not matter.
  http::ServeContent(w, r, (*info)->Name(), (*info)->ModTime(), *file);
}

// HTTP errors are written here and Ok is returned, so the wrapper does not add its JSON envelope
// to an answer already sent.
Status ImageOnline(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                   api::FileExplorer& explorer) {
  std::string path = p.ByName("filepath");
  r.path = path;
  if (path.empty() || ContainsDotDot(path)) {
    http::WriteError(w, "invalid URL path", 400);
    return Ok();
  }
  std::string img = p.ByName("img");
  // An unknown size name is no error; it gets 300.
  int size = img == "small" ? 120 : img == "big" ? 600 : 300;
  auto thumb = explorer.GetCacheImage(path, size, size);
  if (!thumb.ok()) {
    HttpError(w, thumb.error());
    return Ok();
  }
  api::HttpFilePtr file = std::move(thumb->file);
  struct Closer {
    api::HttpFile* f;
    ~Closer() { (void)f->Close(); }
  } closer{file.get()};
  // The served name keeps the extension of the source, as in "small_a.png", so the type is stated
  // here.
  w.Headers().Set("Content-Type", "image/jpeg");
  auto hash = utils::FastHashFile(*file, 0);
  (void)file->Seek(0, 0);
  w.Headers().Set("Etag", "\"" + (hash.ok() ? *hash : std::string()) + "\"");
  http::ServeContent(w, r, img + "_" + LastElement(path), thumb->modTime, *file);
  return Ok();
}

// Reads the form as a stream, so the order of parts matters: destination, then up to two options,
// then files. If a later file fails, this function does not remove those already stored.
Status FileUpload(http::ResponseWriter& w, http::Request& r, const http::Params&,
                  api::FileExplorer& explorer) {
  LARIMO_ASSIGN_OR_RETURN(auto reader, http::NewMultipartReader(r));
  LARIMO_ASSIGN_OR_RETURN(http::MultipartPart * part, reader->NextPart());
  if (part->FormName() != "destination" || !part->FileName().empty()) return ErrDestinationFirst;
  LARIMO_ASSIGN_OR_RETURN(std::string dest, ReadAll(*part, kMaxFormField));
  // Trims spaces only; a value of nothing but spaces becomes empty and is refused below.
  size_t b = dest.find_first_not_of(' ');
  dest = b == std::string::npos ? "" : dest.substr(b, dest.find_last_not_of(' ') - b + 1);
  if (dest.empty()) return ErrDestinationEmpty;

  bool makeFolders = false;
  std::string createdTime;
  bool haveTime = false;
  // Takes `force` and `createdTime` in either order; an unknown field also uses up a turn. A file
  // ends the loop early and is stored at once, because its content can be read only while it is
  // the current part. If the form ends here, the reader's error is returned.
  for (int i = 0; i < 2; ++i) {
    LARIMO_ASSIGN_OR_RETURN(part, reader->NextPart());
    std::string fileName = part->FileName();
    if (!fileName.empty()) {
      LARIMO_RETURN_IF_ERROR(explorer.UploadFile(r.Context(), dest, fileName, makeFolders, *part));
      break;
    }
    std::string name = part->FormName();
    if (name == "force") {
      LARIMO_ASSIGN_OR_RETURN(std::string v, ReadAll(*part, kMaxFormField));
      if (AsciiLower(v) == "true") makeFolders = true;
    } else if (name == "createdTime") {
      LARIMO_ASSIGN_OR_RETURN(createdTime, ReadAll(*part, kMaxFormField));
      haveTime = true;
    }
  }
  WallTime mtime{};
  bool setTime = false;
  if (haveTime) {
    // A time that cannot be parsed is ignored, and the upload goes on without it.
    if (auto t = utils::StringToTime(createdTime); t.ok()) {
      mtime = *t;
      setTime = true;
    }
  }
  for (;;) {
    auto next = reader->NextPart();
    if (!next.ok()) {
      RespSuccess(w);
      return Ok();
    }
    part = *next;
    std::string fileName = part->FileName();
    if (fileName.empty()) continue;
    LARIMO_RETURN_IF_ERROR(explorer.UploadFile(r.Context(), dest, fileName, makeFolders, *part));
    // The file is already stored by now, so a failure to set its time does not fail the upload.
    if (setTime) (void)explorer.ChangeModTime(r.Context(), dest + "/" + fileName, mtime);
  }
}

}  // namespace larimo::fileserve
