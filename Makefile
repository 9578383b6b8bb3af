# larimowin: the two commands users need are `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps run build test tsan bench fuzz clean format

deps:
	@scripts/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DLARIMO_TESTS=OFF

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target larimowin larimo-service

run: build
	@scripts/run-local

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DLARIMO_SANITIZE=ON

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest -j $(JOBS) --output-on-failure --label-exclude long --timeout 300

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DLARIMO_TSAN=ON

# The concurrency tests carry the ctest label "concurrency".
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure -L concurrency --label-exclude long

build/bench/build.ninja:
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DLARIMO_TESTS=OFF -DLARIMO_BENCH=ON

bench: 
	@scripts/install-deps bench
	$(MAKE) build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@scripts/run-bench

build/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DLARIMO_TESTS=OFF -DLARIMO_FUZZ=ON

fuzz:
	@scripts/install-deps fuzz
	$(MAKE) build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)

format:
	find src testing tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
