/*
 * Wraps zlib's raw deflate and inflate as a Writer and a Reader over another stream. The writer
 * compresses each write and then flushes, passing output on in chunks; the reader keeps compressed
 * input between calls and returns as soon as it has some output. Compression history carries over
 * from write to write, so the reader must get the whole byte stream, in order, from its start.
 */
#include "ostrel/pkg/compression/flate.h"

#include <zlib.h>

#include <array>

namespace larimo::ostrel::compression {

namespace {

constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kMemoryLevel = 8;
constexpr size_t kChunkBytes = 32 * 1024;

}  // namespace

// zlib's internal state points back to the z_stream, so it must stay at one address; being held by
// pointer ensures that.
struct AutomaticallyFlushingFlateWriter::State {
  Writer* stream;
  z_stream z{};
  std::array<uint8_t, kChunkBytes> out{};

  // Runs the compressor with `flush` until it has taken all input and, for a flush, has
  // written all its output.
  Status Run(int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = out.size();
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
      // previous round exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) return NewError("flate: compressor state corrupt");
      size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        if (auto st = stream->Write(Bytes(out.data(), produced)); !st) return st;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    return Ok();
  }
};

AutomaticallyFlushingFlateWriter::AutomaticallyFlushingFlateWriter(Writer* stream, int level)
    : state_(std::make_unique<State>()) {
  state_->stream = stream;
  if (deflateInit2(&state_->z, level, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    Fatal("flate: unable to set up compressor");
  }
}

AutomaticallyFlushingFlateWriter::~AutomaticallyFlushingFlateWriter() { deflateEnd(&state_->z); }

Status AutomaticallyFlushingFlateWriter::Write(Bytes data) {
  z_stream& z = state_->z;
  // zlib's field may lack const, but deflate does not write to its input.
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  if (!data.empty()) {
    // Small input may stay inside zlib here, so a failing stream often shows only at the flush.
    if (auto st = state_->Run(Z_NO_FLUSH); !st) return st;
  }
  if (auto st = state_->Run(Z_SYNC_FLUSH); !st) {
    return Wrap(st.error(), "unable to flush compressor");
  }
  return Ok();
}

struct FlateReader::State {
  Reader* stream;
  z_stream z{};
  std::array<uint8_t, kChunkBytes> in{};
  bool ended = false;
};

FlateReader::FlateReader(Reader* stream) : state_(std::make_unique<State>()) {
  state_->stream = stream;
  if (inflateInit2(&state_->z, kRawWindowBits) != Z_OK) {
    Fatal("flate: unable to set up decompressor");
  }
}

FlateReader::~FlateReader() { inflateEnd(&state_->z); }

Result<size_t> FlateReader::Read(MutableBytes buf) {
  State& s = *state_;
  if (buf.empty()) return size_t{0};
  for (;;) {
    // Checked on each round, so a final block without output gives ErrEOF at once, while one with
    // output delivers it first.
    if (s.ended) return ErrEOF;
    if (s.z.avail_in == 0) {
      Result<size_t> n = s.stream->Read(s.in);
      if (!n) return Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
      s.z.next_in = s.in.data();
      s.z.avail_in = static_cast<uInt>(*n);
    }
    s.z.next_out = buf.data();
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = buf.size() - s.z.avail_out;
    // Other results, such as Z_OK without output after a sync marker, go round the loop again.
    if (rc == Z_STREAM_END)
      s.ended = true;
    else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      return NewError("flate: corrupt input");
    } else if (rc == Z_MEM_ERROR) {
      return NewError("flate: out of memory");
    }
    // Returns a partial buffer, because waiting to fill it could block on a peer that has nothing
    // more to send.
    if (produced > 0) return produced;
  }
}

}  // namespace larimo::ostrel::compression
