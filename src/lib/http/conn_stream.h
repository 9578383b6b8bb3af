// Internal to lib/http: lets Beast's synchronous read and write run over our byte streams.
// This header pulls in Asio and Beast, so only lib/http's .cpp files include it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "base/io.h"

namespace larimo::http::internal {

// A SyncReadStream and SyncWriteStream over a Reader and a Writer (usually both one Conn).
// A clean end reads as asio's eof; any other failure reads as a generic error code and is
// kept in last_error() with our own Error.
class ConnStream {
 public:
  ConnStream(Reader* reader, Writer* writer) : reader_(reader), writer_(writer) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(MutableBytes(static_cast<uint8_t*>(b.data()), b.size()), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      total += b.size();
      ++count;
    }
    if (total == 0) return 0;
    // Pieces of a small message go out in one write, so a head and a short body share a
    // segment; large bodies are written where they lie.
    if (count > 1 && total <= kCoalesceBytes) {
      scratch_.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        auto p = static_cast<const uint8_t*>(b.data());
        scratch_.insert(scratch_.end(), p, p + b.size());
      }
      if (!WriteAll(Bytes(scratch_.data(), scratch_.size()), ec)) return 0;
      return total;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!WriteAll(Bytes(static_cast<const uint8_t*>(b.data()), b.size()), ec)) return 0;
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The failure behind the last error code; ErrEOF after a clean end.
  const Error& last_error() const { return last_error_; }
  void set_reader(Reader* r) { reader_ = r; }

 private:
  static constexpr size_t kCoalesceBytes = 64 * 1024;

  size_t ReadInto(MutableBytes b, boost::system::error_code& ec);
  bool WriteAll(Bytes b, boost::system::error_code& ec);

  Reader* reader_;
  Writer* writer_;
  Error last_error_;
  std::vector<uint8_t> scratch_;
};

}  // namespace larimo::http::internal
