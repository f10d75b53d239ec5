# Entry points for people and CI. Each target installs what it needs first.
#   make run     build the release binary and start the server with its defaults
#   make test    release build + tests, ASan/UBSan build + tests, clang thread-safety check,
#                TSan build + tests
#   make tsan    ThreadSanitizer build + tests only
#   make bench   release build + micro-benchmarks

JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DPELORIN_WERROR=ON
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: deps build run test test-release test-asan check-thread-safety tsan bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	./build/release/pelorin $(ARGS)

test-release: build
	cd build/release && $(CTEST)

test-asan: deps
	@cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=address -DPELORIN_BENCHMARKS=OFF >/dev/null
	@cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

check-thread-safety: deps
	@cmake -S . -B build/clang $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-14 -DPELORIN_THREAD_SAFETY=ON >/dev/null
	@cmake --build build/clang -j $(JOBS)

tsan: deps
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=thread -DPELORIN_BENCHMARKS=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST)

test: test-release test-asan check-thread-safety tsan

bench: build
	@if [ -x build/release/pelorin_bench ]; then ./build/release/pelorin_bench; \
	else echo "No micro-benchmarks in this build yet"; fi

clean:
	rm -rf build

# libFuzzer targets under ASan + UBSan (clang-14); see fuzz/README.md.
FUZZ_SECONDS ?= 30
.PHONY: fuzz
fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=fuzzer -DPELORIN_FUZZ=ON -DPELORIN_BENCHMARKS=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)
