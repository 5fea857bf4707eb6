# Quillmer: the two everyday commands are `make run` and `make test`.
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: deps run build test test-asan test-tsan bench format clean

deps:
	./scripts/install-deps

build/CMakeCache.txt:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/CMakeCache.txt
	$(CMAKE) --build build -j$(JOBS)

run: build
	./build/quillmer

test: build
	$(CTEST) --test-dir build --output-on-failure -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMER_SANITIZE=address,undefined -DQUILLMER_BUILD_BENCH=OFF
	$(CMAKE) --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --test-dir build-asan --output-on-failure -j$(JOBS)

# The tests labelled "concurrency" under ThreadSanitizer.
test-tsan: deps
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMER_SANITIZE=thread -DQUILLMER_BUILD_BENCH=OFF
	$(CMAKE) --build build-tsan -j$(JOBS) --target concurrency_tests
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) --test-dir build-tsan --output-on-failure -j$(JOBS) -L concurrency

bench: deps
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUILLMER_BUILD_TESTS=OFF
	$(CMAKE) --build build-release -j$(JOBS)
	for b in build-release/bench/bench_*; do $$b; done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-release
