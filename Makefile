# Entry points for people and CI. Each target installs what it needs first.
#   make run     build the release binary and start the server with its defaults
#   make test    release build + tests, ASan/UBSan build + tests, clang thread-safety check,
#                TSan build + tests
#   make tsan    ThreadSanitizer build + tests only
#   make bench   release build + micro-benchmarks
#   make fuzz    libFuzzer targets, FUZZ_SECONDS (30) each; part of make test
#   make fault-tests  the process-level fault tests at full size (release build)
#   make stress  the TSan stress test at a larger size

JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DPELORIN_WERROR=ON
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: deps build run test test-release test-asan check-thread-safety tsan bench clean fault-tests stress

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

test: test-release test-asan check-thread-safety tsan fuzz

bench: build
	@if [ -x build/release/pelorin_bench ]; then ./build/release/pelorin_bench; \
	else echo "No micro-benchmarks in this build yet"; fi

clean:
	rm -rf build

# libFuzzer targets under ASan + UBSan (clang-14); see fuzz/README.md.
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = $(patsubst fuzz/%.cpp,%,$(wildcard fuzz/*_fuzzer.cpp))
.PHONY: fuzz
fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=fuzzer -DPELORIN_FUZZ=ON -DPELORIN_BENCHMARKS=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# Full-size fault tests: 10,000 connections, 40 kill -9 rounds over 400,000 keys, KEYS over a
# million keys (see tests/process/fault_process_test.cpp).
fault-tests: build
	cd build/release && PELORIN_FAULT_TESTS=1 ./pelorin_tests --gtest_filter='FaultProcessTest.*'

# The TSan stress test at a larger size than the one CI runs.
STRESS_CONNECTIONS ?= 200
STRESS_ROUNDS ?= 300
stress: deps
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=thread -DPELORIN_BENCHMARKS=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 PELORIN_STRESS_CONNECTIONS=$(STRESS_CONNECTIONS) \
	  PELORIN_STRESS_ROUNDS=$(STRESS_ROUNDS) ./pelorin_tests --gtest_filter='StressProcessTest.*'
