// Receivers: the consumers of a stream of transmissions (the operations for a list of
// files, each file closed by a done transmission). NewReceiver rebuilds each file against
// its base under a synchronization root and hands the result to a Sinker; the wrappers
// report progress, stop on cancellation, or encode the stream for a connection.
//
// The stream is tolerant per file: a base that cannot be opened, an output the sinker
// refuses, or an operation that does not apply (one reaching outside the base's blocks,
// say) skips that file, and the stream goes on. Only a transmission beyond the expected
// files, or a failure of the channel itself, ends it.
//
// A receiver belongs to one task at a time and is finalized exactly once, also after a
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "ostrel/pkg/rsync/records.h"

namespace larimo::ostrel::rsync {

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual Status Receive(const Transmission& transmission) = 0;
  // Closes whatever is open; a second call is refused.
  virtual Status finalize() = 0;
};

// Where a rebuilt file goes: written, then closed, which commits it.
class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// The receiving side's storage.
class Sinker {
 public:
  virtual ~Sinker() = default;
  // The output for the file at the synchronization path `path`.
  virtual Result<std::unique_ptr<WriteCloser>> Sink(std::string_view path) = 0;
};

// Rebuilds `paths` in order against their current files under `root` (absolute), each
// described by the signature at the same index, into outputs of `sinker`, which must
// outlive the receiver. A path whose signature has block size 0 has an empty base and is
// not opened. Fails with "number of paths does not match number of signatures".
Result<std::unique_ptr<Receiver>> NewReceiver(std::string root, std::vector<std::string> paths,
                                              std::vector<Signature> signatures, Sinker* sinker);

// Called with the status of a reception at its first transmission and after each file,
// and with nullptr when the reception is over.
using ReceiverMonitor = std::function<Status(const ReceiverStatus* status)>;

// Passes transmissions to `receiver` and reports progress over `paths` to `monitor`
// ("unable to send receiving status" when the monitor fails).
std::unique_ptr<Receiver> NewMonitoringReceiver(std::unique_ptr<Receiver> receiver,
                                                std::vector<std::string> paths,
                                                ReceiverMonitor monitor);

// Passes transmissions on until `run` is done, then fails each with "reception cancelled".
std::unique_ptr<Receiver> NewPreemptableReceiver(ContextPtr run,
                                                 std::unique_ptr<Receiver> receiver);

// The sending end of a stream over a connection.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status Encode(const Transmission& transmission) = 0;
  virtual Status Finalize() = 0;
};

// Encodes each transmission with `encoder`, which must outlive the receiver ("unable to
// encode transmission"); finalizing finalizes the encoder.
std::unique_ptr<Receiver> NewEncodingReceiver(Encoder* encoder);

}  // namespace larimo::ostrel::rsync
