// A streaming reader of multipart bodies (multipart/form-data, multipart/mixed): parts are
// read one after the other straight from the body; only part headers are held, and they
// are bounded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "lib/http/header.h"
#include "lib/http/request.h"

namespace larimo::http {

// Bytes of one part's header block, at most.
inline constexpr size_t kMaxPartHeaderBytes = 64 * 1024;

extern const Error& ErrNotMultipart;     // "request Content-Type isn't multipart/form-data"
extern const Error& ErrMissingBoundary;  // "no multipart boundary param in Content-Type"

// "text/html; charset=utf-8" -> {"text/html", {{"charset", "utf-8"}}}. The type and the
// parameter names come back in lower case; quoted values are unquoted, and RFC 2231
// "name*=UTF-8''%e4%b8%ad" values are decoded.
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(
    std::string_view v);

class MultipartReader;

// One part: its header fields and a stream of its content, valid until the next NextPart.
class MultipartPart final : public Reader {
 public:
  Header header;
  // The "name" of a "form-data" disposition, else "".
  std::string FormName() const;
  // The "filename" of the disposition exactly as sent (it may hold "/"), else "".
  std::string FileName() const;
  Result<size_t> Read(MutableBytes buf) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader* r) : reader_(r) {}
  void ParseDisposition() const;
  MultipartReader* reader_;
  mutable bool parsed_ = false;
  mutable std::string disposition_;
  mutable std::map<std::string, std::string> params_;
};

class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<Reader> body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, skipping what is left of the current one; ErrEOF after the closing
  // boundary, ErrUnexpectedEOF when the body ends before it.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  Result<size_t> ReadPart(MutableBytes buf);
  // Reads more of the body into the buffer; false at the end of the body.
  Result<bool> Fill();
  Result<std::string> ReadLine();

  std::shared_ptr<Reader> body_;
  std::string delim_;  // "\r\n--" + boundary
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  bool part_open_ = false;
  std::unique_ptr<MultipartPart> part_;
};

// A reader of a request whose Content-Type is multipart/form-data or multipart/mixed with
// a boundary.
Result<std::unique_ptr<MultipartReader>> NewMultipartReader(const Request& r);

}  // namespace larimo::http
