# The multiplexer is compiled into the target itself so that it carries the fuzzer's
# coverage instrumentation.
set(LARIMO_FUZZ_DEPS_plexon_frame_fuzz larimo_net larimo_base)
foreach(f config.cpp frame.cpp session.cpp stream.cpp)
  target_sources(plexon_frame_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/plexon/${f})
endforeach()
