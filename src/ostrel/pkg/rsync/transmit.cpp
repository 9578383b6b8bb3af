/*
 * Moves files one after another through a receiver, with a done transmission as the boundary
 * between them. Transmit produces one such message per path unless the receiver fails, and
 * DecodeToReceiver counts them to know when the stream is complete. Each function refills a single
 * Transmission as it goes, so fields left from the previous message must be reset, and each way
 * out finalizes the receiver.
 */
#include "ostrel/pkg/rsync/transmit.h"

#include "base/utf8.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/rsync/engine.h"

namespace larimo::ostrel::rsync {

namespace {

// The reason a file failed, as a done transmission carries it: string fields must be
// UTF-8, and a path in the cause may not be.
std::string ErrorText(const Error& err) { return ToValidUTF8(err.message()); }

}  // namespace

Status Transmit(std::string_view root, const std::vector<std::string>& paths,
                const std::vector<Signature>& signatures, Receiver& receiver) {
  if (paths.size() != signatures.size()) {
    (void)receiver.finalize();
    return NewError("number of paths does not match number of signatures");
  }
  filesystem::Opener opener{std::string(root)};
  Engine engine;
  Transmission transmission;

  for (size_t i = 0; i < paths.size(); ++i) {
    Result<std::unique_ptr<filesystem::ReadableFile>> file = opener.Open(paths[i]);
    if (!file) {
      transmission =
          Transmission{true, std::nullopt, ErrorText(Wrap(file.error(), "unable to open file"))};
      if (auto st = receiver.Receive(transmission); !st) {
        (void)receiver.finalize();
        return Wrap(st.error(), "unable to send error transmission");
      }
      continue;
    }

    // Deltafy's status alone does not tell a broken receiver from a failed file. The callback
    // keeps the receiver's first error here: it ends the stream, while an engine error only marks
    // this file.
    Error transmitError;
    // The previous file left `done` set and perhaps an error text; the operation needs no reset,
    // as the callback overwrites it.
    transmission.done = false;
    transmission.error.clear();
    Status deltafied = engine.Deltafy(**file, signatures[i], 0, [&](const Operation& op) {
      transmission.operation = op;
      Status st = receiver.Receive(transmission);
      if (!st && !transmitError) transmitError = st.error();
      return st;
    });
    (void)(*file)->Close();
    if (transmitError) {
      (void)receiver.finalize();
      return Wrap(transmitError, "unable to transmit delta");
    }

    // Also drops the last operation sent, because a done transmission that still carries data
    // fails validation at the other end.
    transmission = Transmission{true, std::nullopt, std::string()};
    if (!deltafied) transmission.error = ErrorText(Wrap(deltafied.error(), "engine error"));
    if (auto st = receiver.Receive(transmission); !st) {
      (void)receiver.finalize();
      return Wrap(st.error(), "unable to send done message");
    }
  }

  (void)opener.Close();
  if (auto st = receiver.finalize(); !st) return Wrap(st.error(), "unable to finalize receiver");
  return Ok();
}

Status DecodeToReceiver(Decoder& decoder, uint64_t count, Receiver& receiver) {
  // The errors of both finalizations are dropped so that the caller gets the cause that ended the
  // stream.
  auto fail = [&](const Error& cause, const char* context) -> Status {
    (void)decoder.Finalize();
    (void)receiver.finalize();
    return Wrap(cause, context);
  };
  Transmission transmission;
  for (uint64_t file = 0; file < count; ++file) {
    for (;;) {
      // One record for the whole stream; the operation keeps its data buffer.
      transmission.done = false;
      transmission.error.clear();
      // Zeroing the operation in place leaves an empty one behind when a message brings none.
      // EnsureValid accepts that on a done transmission but refuses it in mid-stream, so a missing
      // operation is still caught.
      if (transmission.operation) {
        transmission.operation->data.clear();
        transmission.operation->start = 0;
        transmission.operation->count = 0;
      }
      if (auto st = decoder.Decode(&transmission); !st) {
        return fail(st.error(), "unable to decode transmission");
      }
      // Must come before Receive: a receiver may then rely on an operation being present whenever
      // `done` is false.
      if (auto st = EnsureValid(&transmission); !st) {
        return fail(st.error(), "invalid transmission received");
      }
      if (auto st = receiver.Receive(transmission); !st) {
        return fail(st.error(), "unable to forward message to receiver");
      }
      // With a count of 3 the third done message ends the reading, and nothing after it is
      // decoded. A count of 0 goes straight to finalization.
      if (transmission.done) break;
    }
  }
  if (auto st = decoder.Finalize(); !st) {
    (void)receiver.finalize();
    return Wrap(st.error(), "unable to finalize decoder");
  }
  if (auto st = receiver.finalize(); !st) return Wrap(st.error(), "unable to finalize receiver");
  return Ok();
}

}  // namespace larimo::ostrel::rsync
