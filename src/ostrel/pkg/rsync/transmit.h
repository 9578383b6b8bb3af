// Both ends of a stream of transmissions: Transmit reads the wanted files under a root and
// sends, file after file, the operations that rebuild each from the receiving side's base;
// DecodeToReceiver takes such a stream off a connection and feeds it to a receiver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/rsync/records.h"

namespace larimo::ostrel::rsync {

// Sends `paths` (synchronization paths under the absolute `root`) to `receiver`, each as
// operations against the base that the signature at the same index describes, then a done
// transmission. A file that cannot be opened or read travels as a done transmission whose
// error says why ("unable to open file", "engine error"); the stream goes on. A failure of
// the receiver ends the stream ("unable to transmit delta", "unable to send error
// transmission", "unable to send done message"). The receiver is always finalized
// ("unable to finalize receiver").
Status Transmit(std::string_view root, const std::vector<std::string>& paths,
                const std::vector<Signature>& signatures, Receiver& receiver);

// The receiving end of a stream over a connection.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes the next transmission into `transmission`.
  virtual Status Decode(Transmission* transmission) = 0;
  virtual Status Finalize() = 0;
};

// Decodes the transmissions of `count` files, validates each and hands it to `receiver`.
// Errors: "unable to decode transmission", "invalid transmission received", "unable to
// forward message to receiver", "unable to finalize decoder", "unable to finalize
// receiver". The decoder and the receiver are always finalized.
Status DecodeToReceiver(Decoder& decoder, uint64_t count, Receiver& receiver);

}  // namespace larimo::ostrel::rsync
