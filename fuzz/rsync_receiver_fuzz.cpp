// Plays an arbitrary byte stream as the sender of one exchange against the receiver, on the
// in-memory file system: request frames, operation records, data and finish marks from the
// input, answers dropped. When the first byte is odd a valid delta request for a 4 MiB
// destination comes first, so the input drives the operation records; when its second bit is
// set instead, a folder request (a mirror with the third bit) comes first, so the input is a
// path list. The receiver must end every exchange with a result, never crash, and stay
// inside its root.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/net/conn.h"
#include "lib/fs/fakefs.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/server.h"
#include "utils/md5.h"

namespace {

using namespace larimo;
using namespace larimo::quarnexrsync;

// A stream that reads the input and swallows everything written.
class InputConn final : public net::Conn {
 public:
  explicit InputConn(std::string data) : data_(std::move(data)) {}
  using Writer::Write;
  Result<size_t> Read(MutableBytes buf) override {
    if (pos_ >= data_.size()) return ErrEOF;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(Bytes) override { return Ok(); }
  Status Close() override { return Ok(); }
  Status CloseWrite() override { return Ok(); }
  Status SetReadDeadline(MonoTime) override { return Ok(); }
  Status SetWriteDeadline(MonoTime) override { return Ok(); }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

fs::FilesystemPtr Root() {
  static fs::FilesystemPtr f = [] {
    auto f = fs::NewFakeFilesystem("fake:///rsync-receiver-fuzz");
    auto file = f->OpenFile("base", fs::kOpenReadWrite | fs::kOpenCreate, 0644);
    if (file) (void)(*file)->Truncate(4 * 1024 * 1024);
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input;
  if (data[0] & 1) {
    RsyncReq req;
    req.Version = std::string(kVersion);
    req.Dest = "/fuzz/base";
    req.IsFile = true;
    req.FileMode = 0644;
    req.AcceptSize = kAcceptSize;
    req.AcceptMinSize = kAcceptMinSize;
    req.SourceFileSize = 3 * 1024 * 1024;
    std::vector<uint8_t> buf(kBufferSize);
    StringWriter w;
    (void)WriteMsg(w, req.Encode(), buf);
    input = w.out;
  } else if (data[0] & 2) {
    RsyncReq req;
    req.Version = std::string(kVersion);
    req.Dest = "/fuzz/tree";
    req.IsFile = false;
    req.FileMode = 0755;
    req.CopySubAction = (data[0] & 4) ? "rsync" : "copy";
    std::vector<uint8_t> buf(kBufferSize);
    StringWriter w;
    (void)WriteMsg(w, req.Encode(), buf);
    input = w.out;
  }
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  ServerOptions opts;
  opts.openRoot = [](const std::string&) { return Root(); };
  LinkUser user{"fuzz-user", {"/fuzz"}};
  utils::Md5 md5;
  (void)RsyncServerConn(Context::Background(), std::make_shared<InputConn>(std::move(input)), md5,
                        nullptr, user, opts);
  return 0;
}
