// Keyed message header framing: one Message header, optionally followed by a run of data,
// at the start of a raw connection, enciphered from the first byte with a Salsa20 feedback
// stream keyed by a server key block. Layout of the stream bytes:
//   0-31 random bytes, 32 version (2), 33 reserved (0), 34-35 message length L (LE16, 1..65535),
//   36-39 data length (LE32, signed), then L bytes of the Message, then the data.
// The header and the message leave in one write. The random bytes stay with both ends for
// the encrypted connection that usually follows.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "base/net/conn.h"
#include "lib/salsa20stream/salsa20stream.h"
#include "message/msg.h"

namespace larimo::conn {

inline constexpr size_t kHeaderFixedSize = 40;  // bytes before the message
inline constexpr uint8_t kHeaderVersion = 2;
inline constexpr Duration kHeaderReadTimeout = std::chrono::seconds(10);
// The largest data run a reader accepts after a header; the system's headers carry small
// bodies, so anything near this is a broken or hostile peer.
inline constexpr int32_t kMaxHeaderDataLen = 16 * 1024 * 1024;  // bytes

extern const Error& ErrVersionNotMatch;   // "version not match"
extern const Error& ErrHeaderLenIllegal;  // "header len illegal"
extern const Error& ErrDataLenIllegal;    // "data len illegal"
extern const Error& ErrDataTooLong;       // "data longer than announced"
extern const Error& ErrDataOwed;          // "announced data not written"

using RandomBytes = std::array<uint8_t, 32>;

// Writes one header and then exactly the data it announced. Belongs to the task that
// serves its connection.
class MessageHeaderWriter {
 public:
  // `salt` is the cipher's seed-stretch salt (the deployment setting `cipherSalt`).
  MessageHeaderWriter(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> seed, std::string_view salt, net::ConnPtr conn);

  Status WriteMessage(const message::Message& header, int32_t dataLen);
  // Writes data after the header. Data longer than what is still announced writes the
  // announced rest and fails with ErrDataTooLong (the peer reads no more than announced, so
  // the excess would be lost); with nothing left announced the call fails with ErrEOF.
  // Writing before the header stops the process.
  Result<size_t> Write(Bytes data);
  // Ends the data: ErrDataOwed while announced bytes are still unwritten (the peer would
  // wait for them). The connection stays open; it usually goes on as an encrypted
  // connection.
  Status Close();
  // The header with the body's encoded length as data length, then the body.
  Status WriteMessageData(const message::Message& header, const message::MessageBody& body);

  const RandomBytes& RanBytes() const { return ranBytes_; }
  const net::ConnPtr& OrigConn() const { return conn_; }

 private:
  net::ConnPtr conn_;
  int64_t writeDataLen_ = -1;
  std::unique_ptr<salsa20stream::Salsa20Stream> enc_;
  RandomBytes ranBytes_;
};

std::unique_ptr<MessageHeaderWriter> NewMessageHeaderWriter(std::span<const uint8_t> key,
                                                            std::span<const uint8_t> nonce,
                                                            std::span<const uint8_t> seed,
                                                            std::string_view salt,
                                                            net::ConnPtr conn);
// From a key block of at least 56 bytes (message::ErrShortKeyBlock otherwise).
Result<std::unique_ptr<MessageHeaderWriter>> NewMessageHeaderWriterFromBlock(
    std::string_view keyBlock, std::string_view salt, net::ConnPtr conn);

// Reads one header and then at most the data it announced.
class MessageHeaderReader final : public Reader {
 public:
  MessageHeaderReader(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> seed, std::string_view salt, net::ConnPtr conn);

  struct Header {
    message::Message message;
    int32_t dataLen = 0;
  };
  // Reads the header under a read deadline of `timeout` per step; clears the deadline on
  // success. On an error the deadline stays and the caller closes the connection.
  Result<Header> ReadMessage(Duration timeout = kHeaderReadTimeout);
  // Reads data after the header; ErrEOF once the announced data is used up. Reading before
  // the header stops the process.
  Result<size_t> Read(MutableBytes buf) override;
  // Reads all announced data and decodes it into `body`.
  Status ReadData(message::MessageBody& body);

  const RandomBytes& RanBytes() const { return ranBytes_; }
  const net::ConnPtr& OrigConn() const { return conn_; }
  int64_t ReadDataLen() const { return readDataLen_; }

 private:
  net::ConnPtr conn_;
  int64_t readDataLen_ = -1;
  std::unique_ptr<salsa20stream::Salsa20Stream> dec_;
  RandomBytes ranBytes_{};
};

// From a key block of at least 56 bytes (message::ErrShortKeyBlock otherwise).
Result<std::unique_ptr<MessageHeaderReader>> NewMessageReader(std::string_view keyBlock,
                                                              std::string_view salt,
                                                              net::ConnPtr conn);

}  // namespace larimo::conn
