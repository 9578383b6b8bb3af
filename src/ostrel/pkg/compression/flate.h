// Raw DEFLATE (RFC 1951) streams for connections: a writer that makes every write
// decompressible at once on the other side, and the reader of such a stream. Each belongs
// to one task; the stream it wraps must outlive it.
#pragma once

#include <memory>

#include "base/io.h"
#include "base/result.h"

namespace larimo::ostrel::compression {

// The compression level the remote endpoint uses in both directions.
inline constexpr int kDefaultLevel = 6;

// Compresses each write and then sync-flushes the compressor (pending output written,
// ended by an empty stored block), so the peer can decompress everything written so far.
// The stream is never finished: it ends with the connection.
class AutomaticallyFlushingFlateWriter final : public Writer {
 public:
  // `level`: 0 (store) to 9 (smallest), as zlib counts.
  explicit AutomaticallyFlushingFlateWriter(Writer* stream, int level = kDefaultLevel);
  ~AutomaticallyFlushingFlateWriter() override;
  AutomaticallyFlushingFlateWriter(const AutomaticallyFlushingFlateWriter&) = delete;
  AutomaticallyFlushingFlateWriter& operator=(const AutomaticallyFlushingFlateWriter&) = delete;

  using Writer::Write;
  // A failure while compressing is answered as it is; one while flushing is "unable to
  // flush compressor".
  Status Write(Bytes data) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decompresses a raw DEFLATE stream. Read answers ErrEOF after the stream's final block,
// ErrUnexpectedEOF when the source ends before it, and "flate: corrupt input" for bytes
// that are not DEFLATE.
class FlateReader final : public Reader {
 public:
  explicit FlateReader(Reader* stream);
  ~FlateReader() override;
  FlateReader(const FlateReader&) = delete;
  FlateReader& operator=(const FlateReader&) = delete;

  Result<size_t> Read(MutableBytes buf) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larimo::ostrel::compression
