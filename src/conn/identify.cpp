#include "conn/identify.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "lib/sync/sync.h"

namespace larimo::conn {
namespace {

// A connection that hands out the bytes read while sniffing before reading on. A read never
// joins replayed bytes and new ones.
class SharedConn final : public net::WrappedConn {
 public:
  SharedConn(net::ConnPtr conn, const uint8_t* head, size_t n)
      : WrappedConn(std::move(conn)), record_(head, head + n) {}

  Result<size_t> Read(MutableBytes buf) override {
    {
      sync::MutexLock lock(*mu_);
      if (replayed_ < record_.size()) {
        if (buf.empty()) return size_t{0};
        size_t n = std::min(buf.size(), record_.size() - replayed_);
        std::memcpy(buf.data(), record_.data() + replayed_, n);
        replayed_ += n;
        return n;
      }
    }
    return inner_->Read(buf);
  }

 private:
  std::shared_ptr<sync::Mutex> mu_ = sync::NewMutex();  // diagnosable like every service lock
  std::vector<uint8_t> record_;
  size_t replayed_ = 0;
};

}  // namespace

ConnIdentify SniffKind(std::span<const uint8_t, kSniffBytes> head) {
  std::string_view s(reinterpret_cast<const char*>(head.data()), head.size());
  static constexpr std::string_view kMethods[] = {
      "GET ", "PUT ", "POST ", "HEAD ", "TRACE ", "PATCH ", "DELETE ", "CONNECT", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (s.substr(0, m.size()) == m) return kConnHTTP;
  }
  if (((head[0] & 0x80) != 0 && head[2] == 1) || (head[0] == 22 && head[1] <= 3)) {
    return kConnTLS;
  }
  return kConnOther;
}

Result<Identified> IdentifyConn(net::ConnPtr conn) {
  uint8_t head[kSniffBytes];
  if (auto st = ReadFull(*conn, head); !st) return st.error();
  ConnIdentify kind = SniffKind(head);
  return Identified{std::make_shared<SharedConn>(std::move(conn), head, kSniffBytes), kind};
}

}  // namespace larimo::conn
