/*
 * Calls the Reader or Writer and turns a failure into a code Beast understands, keeping the
 * original Error in last_error_.
 */
#include "lib/http/conn_stream.h"

namespace larimo::http::internal {

size_t ConnStream::ReadInto(MutableBytes b, boost::system::error_code& ec) {
  auto n = reader_->Read(b);
  if (n) return *n;
  last_error_ = n.error();
  // Only ErrEOF may become eof, since Beast takes that code as an orderly end.
  ec = Is(n.error(), ErrEOF) ? boost::system::error_code(boost::asio::error::eof)
                             : boost::system::error_code(boost::asio::error::connection_reset);
  return 0;
}

bool ConnStream::WriteAll(Bytes b, boost::system::error_code& ec) {
  auto st = writer_->Write(b);
  if (st) return true;
  last_error_ = st.error();
  ec = boost::asio::error::broken_pipe;
  return false;
}

}  // namespace larimo::http::internal
