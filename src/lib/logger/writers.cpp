/*
 * Carries finished log lines to standard output or to a log file. A line for the terminal passes
 * through ControlStripper to the shared descriptor writer, while SwitchWriter picks its target
 * anew on each write.
 */
#include "lib/logger/writers.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace larimo::logger {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  using Writer::Write;
  Status Write(Bytes data) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t off = 0;
    // write may take only part: if 60 of 100 bytes go out, the next round sends the other 40.
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nobody to report to: the log itself is the output
      off += static_cast<size_t>(n);
    }
    return Ok();
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  // Never freed, so logging still works while statics are destroyed at exit.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

Status ControlStripper::Write(Bytes data) {
  std::string buf(reinterpret_cast<const char*>(data.data()), data.size());
  for (char& c : buf) {
    // Without the cast, bytes from 0x80 up could be negative and get blanked.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\n' && u != '\r') c = ' ';
  }
  return out_->Write(buf);
}

Status SwitchWriter::Write(Bytes data) {
  if (idx_.load(std::memory_order_acquire) == 1) {
    std::shared_ptr<Writer> w;
    {
      std::lock_guard<std::mutex> lock(slot1_mu_);
      w = slot1_;
    }
    if (w) return w->Write(data);
  }
  return slot0_->Write(data);
}

bool SwitchWriter::Switch(std::shared_ptr<Writer> w) {
  if (!w) {
    idx_.store(0, std::memory_order_release);
    return true;
  }
  if (idx_.load(std::memory_order_acquire) == 1) return false;
  {
    std::lock_guard<std::mutex> lock(slot1_mu_);
    // Stored before the index changes, so a reader that sees 1 finds the writer.
    slot1_ = std::move(w);
  }
  int32_t expected = 0;
  return idx_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

}  // namespace larimo::logger
