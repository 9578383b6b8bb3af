# The remote endpoint's wire layer and the record conversions are compiled into the target
# itself so that they carry the fuzzer's coverage instrumentation; the generated record
# classes come from their libraries.
set(LARIMO_FUZZ_DEPS_ostrel_remote_messages_fuzz larimo_base larimo_fs larimo_ostrel_filesystem
    larimo_ostrel_remote_proto larimo_ostrel_sync ZLIB::ZLIB)
target_sources(ostrel_remote_messages_fuzz PRIVATE
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/session/endpoint/remote/wire.cpp
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/encoding/protobuf.cpp
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/compression/flate.cpp
  ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/rsync/records.cpp)
