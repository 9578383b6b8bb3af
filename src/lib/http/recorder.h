// A ResponseWriter that keeps the answer in memory, for tests of handlers. It records what
// the handler wrote and nothing more: the Content-Type sniffing and Content-Length that the
// server adds are not applied.
#pragma once

#include <string>

#include "lib/http/response.h"

namespace larimo::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  using ResponseWriter::Write;
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(Bytes data) override;
  int StatusCode() const override { return code; }

  int code = 0;   // 0 until written; reads 200 after a bare Write
  Header header;  // the headers as they were when the status was written
  std::string body;

 private:
  Header headers_;
};

}  // namespace larimo::http
