# The framing and DEFLATE reader are compiled into the target itself so that they carry the
# fuzzer's coverage instrumentation.
set(LARIMO_FUZZ_DEPS_ostrel_frame_fuzz larimo_base larimo_fs larimo_ostrel_filesystem ZLIB::ZLIB)
target_sources(ostrel_frame_fuzz PRIVATE
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/encoding/protobuf.cpp
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/compression/flate.cpp)
