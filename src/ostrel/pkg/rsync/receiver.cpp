/*
 * Turns a stream of per-file operations into rebuilt files, or passes the stream on through thin
 * wrappers that share one interface. The core receiver opens a file's base and output at its first
 * operation, patches each operation into the output, and closes both when the done transmission
 * moves it to the next file. A failure inside one file is swallowed and the rest of that file is
 * dropped, so the stream stays in step with the list of paths. The wrappers hold another receiver
 * or an encoder and add counting, a cancellation check or encoding around the forwarded call.
 */
#include "ostrel/pkg/rsync/receiver.h"

#include <optional>

#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/rsync/engine.h"

namespace larimo::ostrel::rsync {

namespace {

// The base of a file whose signature has block size 0: nothing to read.
class emptyReadSeekCloser final : public ReadSeeker {
 public:
  Result<size_t> Read(MutableBytes) override { return ErrEOF; }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Status Close() { return Ok(); }
};

// Between files base_ and target_ are null and burning_ is false. The first operation of a file
// either sets both pointers or sets burning_, and the done transmission restores the idle state.
class receiver final : public Receiver {
 public:
  // Initializers run in member order: root_ copies the string before opener_ takes it, and total_
  // counts paths_ after the list has moved in.
  receiver(std::string root, std::vector<std::string> paths, std::vector<Signature> signatures,
           Sinker* sinker)
      : root_(root),
        paths_(std::move(paths)),
        signatures_(std::move(signatures)),
        opener_(std::move(root)),
        sinker_(sinker),
        total_(paths_.size()) {}

  Status Receive(const Transmission& t) override {
    if (finalized_) Fatal("receive called on finalized receiver");
    // Keeps received_ from indexing past the end of paths_ and signatures_ below.
    if (received_ == total_) return NewError("unexpected file transmission");

    if (t.done) {
      if (base_ != nullptr) {
        CloseCurrent();
      } else if (!burning_) {
        // A file without operations is empty: its output is made and committed at once.
        if (auto out = sinker_->Sink(paths_[received_])) (void)(*out)->Close();
      }
      // Skipped files count too, so the next operation pairs with the next path and signature.
      ++received_;
      burning_ = false;
      return Ok();
    }
    if (burning_) return Ok();

    if (base_ == nullptr) {
      const std::string& path = paths_[received_];
      if (signatures_[received_].blockSize == 0) {
        // Pointing at empty_ keeps base_ non-null, which is how the done branch tells an opened
        // file from one without operations.
        base_ = &empty_;
      } else {
        Result<std::unique_ptr<filesystem::ReadableFile>> file = opener_.Open(path);
        if (!file) {
          burning_ = true;
          return Ok();
        }
        baseFile_ = std::move(*file);
        base_ = baseFile_.get();
      }
      // Requested only after the base has opened, so a file whose base cannot be opened never
      // reaches the sinker.
      Result<std::unique_ptr<WriteCloser>> out = sinker_->Sink(path);
      if (!out) {
        CloseCurrent();
        burning_ = true;
        return Ok();
      }
      target_ = std::move(*out);
    }

    // A transmission without an operation was refused by validation upstream; here it
    // simply skips the file.
    if (!t.operation ||
        !engine_.Patch(*target_, *base_, signatures_[received_], *t.operation).ok()) {
      CloseCurrent();
      burning_ = true;
    }
    return Ok();
  }

  Status finalize() override {
    if (finalized_) return NewError("receiver finalized multiple times");
    // The stream may have stopped in the middle of a file, with its base and output still open.
    CloseCurrent();
    (void)opener_.Close();
    finalized_ = true;
    return Ok();
  }

 private:
  // Closes the open base and output of the current file, if any.
  void CloseCurrent() {
    // base_ may point into baseFile_, so both are cleared together. The null checks let this run
    // when nothing is open, or when only the base is because the sinker refused the output.
    if (baseFile_) (void)baseFile_->Close();
    baseFile_.reset();
    base_ = nullptr;
    if (target_) (void)target_->Close();
    target_.reset();
  }

  std::string root_;
  std::vector<std::string> paths_;
  std::vector<Signature> signatures_;
  filesystem::Opener opener_;
  Sinker* sinker_;
  Engine engine_;
  uint64_t received_ = 0;
  uint64_t total_;
  bool finalized_ = false;
  bool burning_ = false;  // skip the rest of the current file
  emptyReadSeekCloser empty_;
  std::unique_ptr<filesystem::ReadableFile> baseFile_;
  ReadSeeker* base_ = nullptr;  // the current file's base; null between files
  std::unique_ptr<WriteCloser> target_;
};

// Reports at the first transmission and at each done. For paths a and b, the first operation gives
// (a, 0, 2), the end of a gives (b, 1, 2) and the end of b gives an empty path with (2, 2). If the
// very first transmission is a done, both reasons share one report.
class monitoringReceiver final : public Receiver {
 public:
  monitoringReceiver(std::unique_ptr<Receiver> receiver, std::vector<std::string> paths,
                     ReceiverMonitor monitor)
      : receiver_(std::move(receiver)),
        paths_(std::move(paths)),
        total_(paths_.size()),
        monitor_(std::move(monitor)) {}

  Status Receive(const Transmission& t) override {
    // The inner receiver goes first, so a transmission it refuses is neither counted nor reported.
    if (auto st = receiver_->Receive(t); !st) return st;
    if (received_ == total_) return NewError("unexpected file transmission");
    const bool first = beginning_;
    beginning_ = false;
    if (t.done) ++received_;
    if (first || t.done) {
      ReceiverStatus status{received_ < total_ ? paths_[received_] : std::string(), received_,
                            total_};
      if (auto st = monitor_(&status); !st) {
        return Wrap(st.error(), "unable to send receiving status");
      }
    }
    return Ok();
  }

  // The monitor's answer to the closing null is ignored, so the inner receiver is finalized even
  // when the monitor fails.
  Status finalize() override {
    (void)monitor_(nullptr);
    return receiver_->finalize();
  }

 private:
  std::unique_ptr<Receiver> receiver_;
  std::vector<std::string> paths_;
  uint64_t received_ = 0;
  uint64_t total_;
  bool beginning_ = true;
  ReceiverMonitor monitor_;
};

// Cancellation is looked at between transmissions; one already handed on runs to its end.
// Finalizing is not gated, so open files are still closed after a cancellation.
class preemptableReceiver final : public Receiver {
 public:
  preemptableReceiver(ContextPtr run, std::unique_ptr<Receiver> receiver)
      : receiver_(std::move(receiver)), run_(std::move(run)) {}

  Status Receive(const Transmission& t) override {
    if (run_->Done().IsSet()) return NewError("reception cancelled");
    return receiver_->Receive(t);
  }
  Status finalize() override { return receiver_->finalize(); }

 private:
  std::unique_ptr<Receiver> receiver_;
  ContextPtr run_;
};

class encodingReceiver final : public Receiver {
 public:
  explicit encodingReceiver(Encoder* encoder) : encoder_(encoder) {}

  Status Receive(const Transmission& t) override {
    if (auto st = encoder_->Encode(t); !st)
      return Wrap(st.error(), "unable to encode transmission");
    return Ok();
  }
  Status finalize() override {
    if (finalized_) return NewError("receiver finalized multiple times");
    // Set before the encoder is called, so a failed finalization cannot be repeated.
    finalized_ = true;
    if (auto st = encoder_->Finalize(); !st) return Wrap(st.error(), "unable to finalize encoder");
    return Ok();
  }

 private:
  Encoder* encoder_;
  bool finalized_ = false;
};

}  // namespace

Result<std::unique_ptr<Receiver>> NewReceiver(std::string root, std::vector<std::string> paths,
                                              std::vector<Signature> signatures, Sinker* sinker) {
  // One index walks both lists, so their lengths must agree.
  if (paths.size() != signatures.size()) {
    return NewError("number of paths does not match number of signatures");
  }
  return std::unique_ptr<Receiver>(
      std::make_unique<receiver>(std::move(root), std::move(paths), std::move(signatures), sinker));
}

std::unique_ptr<Receiver> NewMonitoringReceiver(std::unique_ptr<Receiver> receiver,
                                                std::vector<std::string> paths,
                                                ReceiverMonitor monitor) {
  return std::make_unique<monitoringReceiver>(std::move(receiver), std::move(paths),
                                              std::move(monitor));
}

std::unique_ptr<Receiver> NewPreemptableReceiver(ContextPtr run,
                                                 std::unique_ptr<Receiver> receiver) {
  return std::make_unique<preemptableReceiver>(std::move(run), std::move(receiver));
}

std::unique_ptr<Receiver> NewEncodingReceiver(Encoder* encoder) {
  return std::make_unique<encodingReceiver>(encoder);
}

}  // namespace larimo::ostrel::rsync
