# larimowin: the two commands users need are `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps test-deps run build test tsan bench fuzz clean format check-format

deps:
	@scripts/install-deps

# The tests need the browser group too: the browser test drives headless Chromium.
test-deps:
	@scripts/install-deps browser

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DLARIMO_TESTS=OFF

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target larimowin larimo-service

run: build
	@scripts/run-local

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DLARIMO_SANITIZE=ON

# Under CI=true a skipped test fails the run (scripts/run-tests).
test: test-deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	@scripts/check-format
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  scripts/run-tests build/test -j $(JOBS) --output-on-failure --label-exclude long --timeout 300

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
	find src testing bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format -i

check-format:
	@scripts/check-format

clean:
	rm -rf build
