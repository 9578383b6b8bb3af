/*
 * Implements the parts of an answer that need only the ResponseWriter interface: a file copy for
 * writers without a faster way, plain-text errors, redirects and cookies. The helpers set headers
 * first, then the status, then any body, because header changes after WriteHeader have no effect.
 */
#include "lib/http/response.h"

#include <fmt/core.h>

#include <vector>

#include "lib/http/content.h"

namespace larimo::http {

// Allocated and never deleted, so the references stay valid for code that still runs while statics
// are destroyed at exit.
const Error& ErrNotSupported = *new Error(NewError("feature not supported"));
const Error& ErrBodyNotAllowed =
    *new Error(NewError("http: request method or response status code does not allow body"));
const Error& ErrHijacked = *new Error(NewError("http: connection has been hijacked"));

Status ResponseWriter::SendFile(File& file, int64_t offset, int64_t length) {
  // One buffer of at most 256 KiB serves all rounds: 300 KiB goes out as 256 and then 44 when
  // reads come back full.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = file.ReadAt(MutableBytes(buf.data(), want), offset);
    // The file ending before `length` bytes means a truncated body, so a plain ErrEOF must not
    // pass for a normal end.
    if (!n) return Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
    LARIMO_RETURN_IF_ERROR(Write(Bytes(buf.data(), *n)));
    length -= static_cast<int64_t>(*n);
    offset += static_cast<int64_t>(*n);
  }
  return Ok();
}

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  // A length set for the intended answer would not fit the error text.
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(fmt::format("{}\n", text));
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

// Works byte by byte; UTF-8 sequences pass unchanged because their bytes are all above ASCII.
// Escaping twice changes the text again: "&lt;" becomes "&amp;lt;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  bool absolute = target.find("://") != std::string::npos && target.find("://") < target.find('/');
  if (!absolute && (target.empty() || target.front() != '/')) {
    // Relative to the request's folder, then cleaned, keeping a trailing slash.
    std::string base = r.path;
    base = base.substr(0, base.rfind('/') + 1);
    std::string query;
    // The query is set aside so that cleaning does not touch dots or slashes in it.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(base + target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  w.Headers().Set("Location", target);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (r.method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(target), StatusText(code)));
  }
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // Add, not Set: each cookie needs its own header line.
  if (!v.empty()) w.Headers().Add("Set-Cookie", std::move(v));
}

}  // namespace larimo::http
