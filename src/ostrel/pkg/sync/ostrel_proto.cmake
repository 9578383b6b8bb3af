# Compiles .proto schemas of the sync module's tree (imports rooted at src/ostrel/pkg, so
# registered file names read "sync/entry.proto") into the sources of TARGET.
#
# The schemas use package `sync`, whose C++ namespace would collide with the C library's
# sync() that protobuf's own headers pull in; the generated sources are therefore rewritten
# to namespace `sync_pb`. Full names inside the descriptors ("sync.Entry") are unchanged.
# Other modules whose schemas import these include this file and call the function too.
#
# larimo_ostrel_protobuf_generate(TARGET <target> PROTOS sync/entry.proto ...)
set(LARIMO_OSTREL_PROTO_ROOT ${CMAKE_SOURCE_DIR}/src/ostrel/pkg)
set(LARIMO_OSTREL_PROTO_OUT ${CMAKE_BINARY_DIR}/ostrel_proto)

function(larimo_ostrel_protobuf_generate)
  cmake_parse_arguments(P "" "TARGET" "PROTOS" ${ARGN})
  set(root ${LARIMO_OSTREL_PROTO_ROOT})
  set(out ${LARIMO_OSTREL_PROTO_OUT})
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  foreach(rel ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(cc ${out}/${base}.pb.cc)
    set(h ${out}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${out} -I ${root} ${root}/${rel}
      COMMAND sed -i -E "s/\\bsync::/sync_pb::/g; s/namespace sync \\{/namespace sync_pb {/g"
              ${cc} ${h}
      DEPENDS ${root}/${rel}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()
  target_sources(${P_TARGET} PRIVATE ${srcs})
  target_include_directories(${P_TARGET} PUBLIC ${out})
  target_link_libraries(${P_TARGET} PUBLIC protobuf::libprotobuf)
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
