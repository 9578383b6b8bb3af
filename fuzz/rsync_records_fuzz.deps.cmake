# The delta records and engine are compiled into the target itself so that they carry the
# fuzzer's coverage instrumentation.
set(LARIMO_FUZZ_DEPS_rsync_records_fuzz larimo_base OpenSSL::Crypto)
foreach(f records.cpp engine.cpp)
  target_sources(rsync_records_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/rsync/${f})
endforeach()
