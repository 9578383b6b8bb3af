#include "lib/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace larimo::http {

const Error& ErrNotMultipart =
    *new Error(NewError("request Content-Type isn't multipart/form-data"));
const Error& ErrMissingBoundary =
    *new Error(NewError("no multipart boundary param in Content-Type"));

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
const Error& kErrMalformed = *new Error(NewError("multipart: malformed part"));
const Error& kErrHeaderTooLarge = *new Error(NewError("multipart: message too large"));

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(
    std::string_view v) {
  size_t semi = v.find(';');
  std::string type = AsciiLower(Trim(v.substr(0, semi)));
  if (type.empty()) return NewError("mime: no media type");
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return NewError("mime: invalid media parameter");
    std::string name = AsciiLower(Trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = Trim(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return NewError("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
    } else {
      size_t stop = rest.find(';');
      value = std::string(Trim(rest.substr(0, stop)));
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
    }
    if (name.empty()) return NewError("mime: invalid media parameter");
    if (name.back() == '*') {
      // RFC 2231: charset'language'percent-encoded.
      name.pop_back();
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string::npos) {
        auto decoded = PathUnescape(std::string_view(value).substr(q2 + 1));
        if (decoded) value = *decoded;
      }
    } else if (params.count(name)) {
      continue;  // an extended value (name*) wins
    }
    params[name] = value;
  }
  return std::make_pair(type, params);
}

void MultipartPart::ParseDisposition() const {
  if (parsed_) return;
  parsed_ = true;
  auto mt = ParseMediaType(header.Get("Content-Disposition"));
  if (!mt) return;
  disposition_ = mt->first;
  params_ = mt->second;
}

std::string MultipartPart::FormName() const {
  ParseDisposition();
  if (disposition_ != "form-data") return "";
  auto it = params_.find("name");
  return it == params_.end() ? "" : it->second;
}

std::string MultipartPart::FileName() const {
  ParseDisposition();
  auto it = params_.find("filename");
  return it == params_.end() ? "" : it->second;
}

Result<size_t> MultipartPart::Read(MutableBytes buf) { return reader_->ReadPart(buf); }

MultipartReader::MultipartReader(std::shared_ptr<Reader> body, std::string boundary)
    : body_(std::move(body)), delim_("\r\n--" + boundary), buf_(kBufferBytes) {
  // The body is read as if a line end came before it, so the first boundary line is found
  // by the same delimiter search as the others; what precedes it is a preamble.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
  part_open_ = true;  // the preamble
}

Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return kErrMalformed;
  auto n = body_->Read(MutableBytes(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    if (Is(n.error(), ErrEOF)) {
      eof_ = true;
      return false;
    }
    return n.error();
  }
  end_ += *n;
  return true;
}

namespace {

enum class Delim { kReal, kNot, kUndecided };

// Whether the delimiter text found at `pos` ends the part: it does when "--" or a line end
// (after optional blanks) follows it.
Delim Decide(std::string_view have, size_t pos, size_t delim_size, bool eof) {
  size_t after = pos + delim_size;
  std::string_view rest = have.substr(after);
  if (rest.starts_with("--")) return Delim::kReal;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i < rest.size()) {
    if (rest[i] == '\n') return Delim::kReal;
    if (rest[i] == '\r') {
      if (i + 1 < rest.size()) return rest[i + 1] == '\n' ? Delim::kReal : Delim::kNot;
    } else if (!(rest.size() == 1 && rest[0] == '-')) {
      return Delim::kNot;
    }
  }
  // A run of blanks longer than any sender writes is content, not padding.
  if (eof || rest.size() > 1024) return Delim::kNot;
  return Delim::kUndecided;
}

}  // namespace

Result<size_t> MultipartReader::ReadPart(MutableBytes out) {
  if (!part_open_) return ErrEOF;
  bool decided_at_end = false;
  while (true) {
    std::string_view have(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
    size_t from = 0;
    size_t safe = 0;  // bytes that are certainly part content
    bool need_more = false;
    while (true) {
      size_t pos = have.find(delim_, from);
      if (pos == std::string_view::npos) {
        safe = have.size() >= delim_.size() ? have.size() - delim_.size() + 1 : 0;
        safe = std::max(safe, from);
        need_more = true;
        break;
      }
      Delim d = Decide(have, pos, delim_.size(), eof_);
      if (d == Delim::kNot) {
        from = pos + 1;
        continue;
      }
      safe = pos;
      need_more = d == Delim::kUndecided;
      break;
    }
    if (safe > 0) {
      size_t n = std::min(safe, out.size());
      std::memcpy(out.data(), buf_.data() + start_, n);
      start_ += n;
      return n;
    }
    if (!need_more) {
      part_open_ = false;
      return ErrEOF;
    }
    LARIMO_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) {
      if (!decided_at_end) {
        decided_at_end = true;  // look again, now that the end is known
        continue;
      }
      // The body ended without a closing boundary: hand out what is left, then fail.
      if (end_ > start_) {
        size_t n = std::min(end_ - start_, out.size());
        std::memcpy(out.data(), buf_.data() + start_, n);
        start_ += n;
        return n;
      }
      return ErrUnexpectedEOF;
    }
  }
}

Result<std::string> MultipartReader::ReadLine() {
  while (true) {
    std::string_view have(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
    size_t nl = have.find('\n');
    if (nl != std::string_view::npos) {
      std::string line(have.substr(0, nl));
      start_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (have.size() >= kMaxPartHeaderBytes) return kErrHeaderTooLarge;
    LARIMO_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return ErrUnexpectedEOF;
  }
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (done_) return ErrEOF;
  // Skip what is left of the current part (or the preamble).
  if (part_open_) {
    uint8_t scratch[16 * 1024];
    while (true) {
      auto n = ReadPart(MutableBytes(scratch, sizeof(scratch)));
      if (!n) {
        if (Is(n.error(), ErrEOF)) break;
        return n.error();
      }
    }
  }
  part_.reset();
  // At the delimiter: "\r\n--boundary" then "--" (the end) or blanks and a line end.
  while (end_ - start_ < delim_.size() + 2) {
    LARIMO_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return ErrUnexpectedEOF;
  }
  start_ += delim_.size();
  if (buf_[start_] == '-' && buf_[start_ + 1] == '-') {
    done_ = true;
    return ErrEOF;
  }
  LARIMO_ASSIGN_OR_RETURN(std::string rest, ReadLine());
  if (!Trim(rest).empty()) return kErrMalformed;

  auto part = std::unique_ptr<MultipartPart>(new MultipartPart(this));
  size_t header_bytes = 0;
  std::string last_key;
  while (true) {
    LARIMO_ASSIGN_OR_RETURN(std::string line, ReadLine());
    header_bytes += line.size() + 2;
    if (header_bytes > kMaxPartHeaderBytes) return kErrHeaderTooLarge;
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !last_key.empty()) {
      auto values = part->header.Values(last_key);
      if (!values.empty()) {
        values.back() += " " + std::string(Trim(line));
        part->header.SetValues(last_key, values);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return kErrMalformed;
    last_key = std::string(Trim(std::string_view(line).substr(0, colon)));
    part->header.Add(last_key, std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  part_ = std::move(part);
  part_open_ = true;
  return part_.get();
}

Result<std::unique_ptr<MultipartReader>> NewMultipartReader(const Request& r) {
  std::string ct = r.header.Get("Content-Type");
  if (ct.empty()) return ErrNotMultipart;
  auto mt = ParseMediaType(ct);
  if (!mt || (mt->first != "multipart/form-data" && mt->first != "multipart/mixed")) {
    return ErrNotMultipart;
  }
  auto it = mt->second.find("boundary");
  if (it == mt->second.end() || it->second.empty() || it->second.size() > 200) {
    return ErrMissingBoundary;
  }
  return std::make_unique<MultipartReader>(r.body, it->second);
}

}  // namespace larimo::http
