set(LARIMO_BENCH_DEPS_dircopy_bench larimo_lab larimo_models)
# The devices run the program of this build.
target_compile_definitions(${name} PRIVATE LARIMOWIN_PATH="$<TARGET_FILE:larimowin>")
add_dependencies(${name} larimowin)
