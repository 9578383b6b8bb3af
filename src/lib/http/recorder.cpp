#include "lib/http/recorder.h"

namespace larimo::http {

void ResponseRecorder::WriteHeader(int status) {
  if (code != 0) return;
  code = status;
  header = headers_;
}

Status ResponseRecorder::Write(Bytes data) {
  if (code == 0) WriteHeader(kStatusOK);
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  return Ok();
}

}  // namespace larimo::http
