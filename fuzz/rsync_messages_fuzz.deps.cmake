# The engine's codecs are compiled into the target so that they carry the fuzzer's coverage.
set(LARIMO_FUZZ_DEPS_rsync_messages_fuzz larimo_message larimo_utils larimo_json larimo_logger
    larimo_net larimo_base)
foreach(f rsync.cpp messages.cpp signature.cpp)
  target_sources(rsync_messages_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/quarnexrsync/${f})
endforeach()
