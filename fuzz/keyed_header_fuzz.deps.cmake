# The reader is compiled into the target itself so that it carries the fuzzer's coverage
# instrumentation; the rest of the connection module comes from its library.
set(LARIMO_FUZZ_DEPS_keyed_header_fuzz larimo_conn larimo_net)
target_sources(keyed_header_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/conn/header.cpp)
