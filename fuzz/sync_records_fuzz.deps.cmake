# The sync module's sources are compiled into the target itself, so that they carry the
# fuzzer's coverage instrumentation; the generated record classes come from their library.
set(LARIMO_FUZZ_DEPS_sync_records_fuzz larimo_base larimo_ostrel_sync_proto)
foreach(f entry.cpp change.cpp conflict.cpp problem.cpp archive.cpp cache.cpp modes.cpp
          codec.cpp diff.cpp reconcile.cpp executability.cpp)
  target_sources(sync_records_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/ostrel/pkg/sync/${f})
endforeach()
