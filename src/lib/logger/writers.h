// The output writers behind the process loggers: standard output, the control-character
// filter in front of it, and the switch that moves the default logger's output to the log
// file once start-up has opened it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/io.h"

namespace larimo::logger {

// The process's standard output. Each Write is one write(2) loop under a process-wide
// lock, so lines of the two loggers never mix. Write errors are dropped.
std::shared_ptr<Writer> StdoutWriter();

// Discards everything (LOGGER_DISCARD).
class DiscardWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes) override { return Ok(); }
};

// Replaces every byte below 0x20 other than LF and CR by a blank, then passes the whole
// buffer to the wrapped writer. Bytes 0x7F and above pass unchanged. Only standard output
// is filtered: a terminal must not be driven by text that reached a log line.
class ControlStripper final : public Writer {
 public:
  explicit ControlStripper(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  using Writer::Write;
  Status Write(Bytes data) override;

 private:
  std::shared_ptr<Writer> out_;
};

// Writes to slot 0 (standard output behind a ControlStripper) until Switch moves the
// output to slot 1. The slot index is read atomically on every write, so a switch takes
// effect between two lines. Write is safe from any thread; Switch from one task at a time.
class SwitchWriter final : public Writer {
 public:
  explicit SwitchWriter(std::shared_ptr<Writer> slot0) : slot0_(std::move(slot0)) {}
  using Writer::Write;
  Status Write(Bytes data) override;

  // A writer: false and no change when already switched; otherwise stores it in slot 1
  // and moves the output there. Null: back to slot 0, always true.
  bool Switch(std::shared_ptr<Writer> w);

 private:
  std::atomic<int32_t> idx_{0};
  std::shared_ptr<Writer> slot0_;
  std::mutex slot1_mu_;  // guards the pointer only, never held across a write
  std::shared_ptr<Writer> slot1_;
};

}  // namespace larimo::logger
