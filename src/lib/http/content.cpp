/*
 * Turns a file into an HTTP answer, with conditional requests, byte ranges and a guessed content
 * type. ServeFile maps a path to a file or a directory's index and redirects to the canonical URL;
 * ServeContent does the rest for an open File. It settles preconditions first, then size and type,
 * then ranges, and calls WriteHeader once the headers are complete. The Etag is read from the
 * response headers, so a handler that has one sets it before the call. The File methods near the
 * end supply sizes and reads from a descriptor or from memory.
 */
#include "lib/http/content.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "lib/http/sniff.h"

namespace larimo::http {

const Error& ErrNoOverlap = *new Error(NewError("invalid range: failed to overlap"));

namespace {

const Error& kErrInvalidRange = *new Error(NewError("invalid range"));
// Content up to this long is read whole when it must be sniffed.
constexpr int64_t kSmallContentBytes = 32 * 1024;

// kNone means that the header is absent or does not apply, which lets CheckPreconditions turn to
// the next condition.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the leading entity tag off `s`: {etag, rest}; an empty etag when none is there.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // At least two characters must follow the optional W/, for the two quotes; the test also keeps
  // s[start] in bounds.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    // For W/"a", "b" this gives W/"a" and leaves , "b" as the rest.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  // Both are equal at this point, so one look at the first character rules out weak tags: W/"a"
  // does not match even itself.
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

bool IsZeroTime(WallTime t) { return t == WallTime{}; }

int64_t UnixSeconds(WallTime t) {
  // Rounds down, where the cast alone rounds toward zero: -0.5 s becomes -1, not 0. HTTP dates
  // carry whole seconds, so modification times are compared without their fraction.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < std::chrono::seconds(0) &&
                  t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::seconds(0)
              ? 1
              : 0);
}

// Whether an If-Match or If-None-Match list names `have`; "*" names anything. Strong
// comparison for If-Match, weak for If-None-Match. A list that stops parsing names nothing
// more.
bool ETagListMatches(std::string_view list, const std::string& have, bool strong) {
  std::string_view buf = list;
  while (true) {
    buf = TrimOWS(buf);
    if (buf.empty()) return false;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return true;
    auto [etag, rest] = ScanETag(buf);
    if (etag.empty()) return false;
    if (strong ? ETagStrongMatch(etag, have) : ETagWeakMatch(etag, have)) return true;
    buf = rest;
  }
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ETagListMatches(im, w.Headers().Get("Etag"), true) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, WallTime modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // A file changed at 100.7 s still passes for a date of 100 s, as both count as 100.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // Reversed from If-Match: a listed tag means that the client has this content, so the condition
  // fails.
  return ETagListMatches(inm, w.Headers().Get("Etag"), false) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, WallTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, WallTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, rest] = ScanETag(ir);
  if (!etag.empty()) {
    // Parts can be joined only with bytes of the identical content, so a weak tag does not count.
    return ETagStrongMatch(etag, w.Headers().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  // Without a known time the date cannot be confirmed, so the Range is dropped and the whole
  // content goes out. Below, the date must be equal, not merely later.
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The Etag already identifies the content, so the date is left out beside it.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// True when the preconditions answered the request; `range` receives the Range header to
// honour ("" when none applies).
bool CheckPreconditions(ResponseWriter& w, const Request& r, WallTime modtime, std::string* range) {
  Cond ch = CheckIfMatch(w, r);
  // The date header counts only when its tag counterpart is absent; the same holds for the pair
  // below.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  if (!range->empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range->clear();
  return false;
}

bool ParseNonNegative(std::string_view s, int64_t* out) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  // Signs are rejected, and *out is written only on success.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::string ContentRange(const HttpRange& ra, int64_t size) {
  // The last position is inclusive: start 0 and length 500 of 1000 give bytes 0-499/1000.
  return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

std::string PartHeader(const std::string& boundary, const HttpRange& ra, int64_t size,
                       const std::string& ctype, bool first) {
  // The line break before a later boundary ends the previous part's data. ServeContent calls this
  // once to count and once to write, so equal arguments must give equal text.
  std::string h = first ? "" : "\r\n";
  h += "--" + boundary + "\r\n";
  h += "Content-Range: " + ContentRange(ra, size) + "\r\n";
  if (!ctype.empty()) h += "Content-Type: " + ctype + "\r\n";
  h += "\r\n";
  return h;
}

std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: a.d/file has no extension, while x.tar.gz
  // gives .gz.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

}  // namespace

// An empty result means that the whole content is wanted. For size 10, bytes=2-5,-3 gives start 2
// with length 4 and start 7 with length 3. One malformed entry rejects the whole header, while an
// entry beyond the content is just dropped.
Result<std::vector<HttpRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return kErrInvalidRange;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return kErrInvalidRange;
      std::string_view start = TrimOWS(ra.substr(0, dash));
      std::string_view end = TrimOWS(ra.substr(dash + 1));
      HttpRange r;
      if (start.empty()) {
        // "-N": the last N bytes. A suffix of zero bytes selects nothing.
        int64_t n;
        if (!ParseNonNegative(end, &n)) return kErrInvalidRange;
        if (n > size) n = size;
        if (n == 0) {
          no_overlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        int64_t i;
        if (!ParseNonNegative(start, &i)) return kErrInvalidRange;
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e;
            if (!ParseNonNegative(end, &e) || r.start > e) return kErrInvalidRange;
            // For size 10, 5-99 is cut to end at 9 and has length 5.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Fails only when no entry fits; one usable range is enough to go on.
  if (no_overlap && ranges.empty()) return ErrNoOverlap;
  return ranges;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, WallTime modtime,
                  File& content) {
  // Set before the preconditions run, because a 304 may keep it or remove it.
  if (!IsZeroTime(modtime)) w.Headers().Set("Last-Modified", FormatHTTPDate(modtime));
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, &range_header)) return;

  int code = kStatusOK;
  auto total = content.Size();
  if (!total || *total < 0) {
    WriteError(w, "seeker can't seek", kStatusInternalServerError);
    return;
  }
  int64_t size = *total;
  int64_t send_size = size;

  // Small content is read once, for the sniffer and the answer both.
  std::string head;
  std::string ctype;
  if (!w.Headers().Has("Content-Type")) {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      int64_t want = size <= kSmallContentBytes ? size : static_cast<int64_t>(kSniffLen);
      head.resize(static_cast<size_t>(want));
      size_t n = 0;
      while (n < head.size()) {
        auto got = content.ReadAt(
            MutableBytes(reinterpret_cast<uint8_t*>(head.data()) + n, head.size() - n),
            static_cast<int64_t>(n));
        // A failed or short read does not stop the answer; the type is judged from what arrived.
        if (!got || *got == 0) break;
        n += *got;
      }
      head.resize(n);
      // head is kept for sending only if it holds the whole content. Otherwise it is cut to
      // sniffing length here and emptied once the type is known.
      if (static_cast<int64_t>(n) != size) head.resize(std::min(n, kSniffLen));
      ctype = DetectContentType(AsBytes(head));
      if (static_cast<int64_t>(head.size()) != size) head.clear();
    }
    w.Headers().Set("Content-Type", ctype);
  } else {
    ctype = w.Headers().Get("Content-Type");
  }
  // Sends [start, start+length) from what was read already when it holds it.
  auto send = [&](int64_t start, int64_t length) -> Status {
    if (!head.empty() && start + length <= static_cast<int64_t>(head.size())) {
      return w.Write(
          std::string_view(head).substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    }
    return w.SendFile(content, start, length);
  };

  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (Is(ranges.error(), ErrNoOverlap)) {
      w.Headers().Set("Content-Range", fmt::format("bytes */{}", size));
    }
    WriteError(w, ranges.error().message(), kStatusRequestedRangeNotSatisfiable);
    return;
  }
  // Ranges that together ask for more than the whole content are served as the whole, so
  // overlapping ranges cannot multiply the work.
  int64_t sum = 0;
  for (const auto& ra : *ranges) sum += ra.length;
  // Asking twice for 0-9 of 10 bytes sums to 20, so the list is cleared and the answer is a plain
  // 200.
  if (sum > size) ranges->clear();

  std::string boundary;
  int64_t send_start = 0;
  if (ranges->size() == 1) {
    const HttpRange& ra = ranges->front();
    send_start = ra.start;
    send_size = ra.length;
    code = kStatusPartialContent;
    w.Headers().Set("Content-Range", ContentRange(ra, size));
  } else if (ranges->size() > 1) {
    // 15 bytes make 30 hex digits, random so that the content is very unlikely to contain the
    // boundary.
    uint8_t rnd[15];
    SecureRandom(MutableBytes(rnd, sizeof(rnd)));
    for (uint8_t b : rnd) boundary += fmt::format("{:02x}", b);
    send_size = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      // Content-Length must match the bytes written by the last loop, so part headers, data and
      // the closing boundary are counted in the same way.
      send_size +=
          static_cast<int64_t>(PartHeader(boundary, (*ranges)[i], size, ctype, i == 0).size());
      send_size += (*ranges)[i].length;
    }
    send_size += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    code = kStatusPartialContent;
    w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  if (w.Headers().Get("Content-Encoding").empty()) {
    w.Headers().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // Covers the whole content too: with no range, send_start is 0 and send_size is the full size.
  if (ranges->size() <= 1) {
    (void)send(send_start, send_size);
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    const HttpRange& ra = (*ranges)[i];
    // The status is already committed, so a failed write can only end the body early.
    if (!w.Write(PartHeader(boundary, ra, size, ctype, i == 0))) return;
    if (!send(ra.start, ra.length)) return;
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

OsFile::~OsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<OsFile>> OsFile::Open(const std::string& path, int* errnum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (errnum) *errnum = e;
    return ErrnoError(e, "open " + path);
  }
  // The owner takes fd before fstat, so a failing return closes it.
  std::unique_ptr<OsFile> f(new OsFile(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    if (errnum) *errnum = e;
    return ErrnoError(e, "stat " + path);
  }
  f->is_dir_ = S_ISDIR(st.st_mode);
  f->size_ = st.st_size;
  f->mtime_ = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

Result<size_t> OsFile::Read(MutableBytes buf) {
  if (buf.empty()) return size_t{0};
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    // A signal may interrupt the call before data moves; it is then repeated.
    if (errno != EINTR) return ErrnoError(errno, "read");
  }
}

Result<size_t> File::ReadAt(MutableBytes buf, int64_t offset) {
  // This version moves the file position; OsFile has its own with pread, which does not.
  LARIMO_RETURN_IF_ERROR(Seek(offset, SEEK_SET));
  return Read(buf);
}

Result<int64_t> File::Size() {
  // The position is saved and put back, so measuring does not disturb a later Read.
  LARIMO_ASSIGN_OR_RETURN(int64_t pos, Seek(0, SEEK_CUR));
  LARIMO_ASSIGN_OR_RETURN(int64_t end, Seek(0, SEEK_END));
  LARIMO_RETURN_IF_ERROR(Seek(pos, SEEK_SET));
  return end;
}

Result<size_t> OsFile::ReadAt(MutableBytes buf, int64_t offset) {
  if (buf.empty()) return size_t{0};
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return ErrnoError(errno, "read");
  }
}

Result<int64_t> OsFile::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return ErrnoError(errno, "seek");
  return static_cast<int64_t>(pos);
}

Result<size_t> BytesFile::Read(MutableBytes buf) {
  int64_t size = static_cast<int64_t>(data_->size());
  // Seek allows a position past the end, and reading there gives ErrEOF, even into an empty
  // buffer.
  if (pos_ >= size || pos_ < 0) return ErrEOF;
  if (buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), static_cast<size_t>(size - pos_));
  std::memcpy(buf.data(), data_->data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> BytesFile::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? pos_
                                      : static_cast<int64_t>(data_->size());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
    return NewError("seek: invalid whence");
  // Refused before pos_ changes, so a failed Seek leaves the position as it was.
  if (base + offset < 0) return NewError("seek: negative position");
  pos_ = base + offset;
  return pos_;
}

namespace {

void ToHTTPError(ResponseWriter& w, int errnum) {
  // ENOTDIR comes from a path that goes through a plain file, which to the client is also not
  // found.
  if (errnum == ENOENT || errnum == ENOTDIR) {
    WriteError(w, "404 page not found", kStatusNotFound);
  } else if (errnum == EACCES || errnum == EPERM) {
    WriteError(w, "403 Forbidden", kStatusForbidden);
  } else {
    WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
  }
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  // A directory has one URL: /docs/index.html is sent to ./, which the browser resolves to /docs/.
  if (r.path.ends_with("/index.html")) {
    Redirect(w, r, "./", kStatusMovedPermanently);
    return;
  }
  int e = 0;
  auto f = OsFile::Open(path, &e);
  if (!f) {
    ToHTTPError(w, e);
    return;
  }
  std::unique_ptr<OsFile> file = std::move(*f);
  std::string name = path;
  if (file->IsDir()) {
    // Without the final slash, relative links in the index would resolve against the parent. /docs
    // goes to docs/.
    if (!r.path.ends_with("/")) {
      std::string base = r.path.substr(r.path.rfind('/') + 1);
      Redirect(w, r, PathEscape(base) + "/", kStatusMovedPermanently);
      return;
    }
    std::string index = path + (path.ends_with("/") ? "" : "/") + "index.html";
    auto idx = OsFile::Open(index);
    // No listing is made: a directory whose index cannot be opened is a 404, whatever the cause.
    if (!idx || (*idx)->IsDir()) {
      WriteError(w, "404 page not found", kStatusNotFound);
      return;
    }
    file = std::move(*idx);
    name = index;
  } else if (r.path.ends_with("/")) {
    // A file has no final slash: /a.txt/ goes to ../a.txt.
    std::string trimmed = r.path.substr(0, r.path.size() - 1);
    std::string base = trimmed.substr(trimmed.rfind('/') + 1);
    Redirect(w, r, "../" + PathEscape(base), kStatusMovedPermanently);
    return;
  }
  ServeContent(w, r, name, file->ModTime(), *file);
}

}  // namespace larimo::http
