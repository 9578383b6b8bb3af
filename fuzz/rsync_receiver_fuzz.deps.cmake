# The engine is compiled into the target so that it carries the fuzzer's coverage.
set(LARIMO_FUZZ_DEPS_rsync_receiver_fuzz larimo_message larimo_utils larimo_fs larimo_json
    larimo_logger larimo_net larimo_glob larimo_base)
foreach(f rsync.cpp messages.cpp compress.cpp signature.cpp journal.cpp receiver.cpp server.cpp
          dir_transfer.cpp gitignore.cpp job.cpp task_manager.cpp sender.cpp delta.cpp table.cpp)
  target_sources(rsync_receiver_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src/quarnexrsync/${f})
endforeach()
