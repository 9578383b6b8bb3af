# The codec is compiled into the target itself, so that it carries the fuzzer's coverage
# instrumentation (a library built without it would leave the fuzzer blind). The JSON form is
# left out: the fuzzer drives the binary decoder and the framing only.
set(LARIMO_FUZZ_DEPS_message_fuzz larimo_base)
foreach(f codec.cpp msg.cpp session.cpp transport.cpp pool.cpp framing.cpp)
  target_sources(message_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/message/${f})
endforeach()
target_compile_definitions(message_fuzz PRIVATE LARIMO_MESSAGE_NO_JSON)
