# Quillmer: the two everyday commands are `make run` and `make test`.
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   ?= ctest

.PHONY: deps run build test test-asan test-tsan bench demo package package-test fuzz load format format-check layering thread-safety clean

deps:
	./scripts/install-deps

build/CMakeCache.txt:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/CMakeCache.txt
	$(CMAKE) --build build -j$(JOBS)

# The service alone: no test program is built for it.
run: deps build/CMakeCache.txt
	$(CMAKE) --build build -j$(JOBS) --target quillmer
	./build/quillmer

test: build
	$(CTEST) --test-dir build --output-on-failure --no-tests=error -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMER_SANITIZE=address,undefined -DQUILLMER_BUILD_BENCH=OFF
	$(CMAKE) --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --test-dir build-asan --output-on-failure --no-tests=error -j$(JOBS)

# The tests labelled "concurrency" under ThreadSanitizer.
test-tsan: deps
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMER_SANITIZE=thread -DQUILLMER_BUILD_BENCH=OFF
	$(CMAKE) --build build-tsan -j$(JOBS) --target concurrency_tests
	$(CTEST) --test-dir build-tsan --output-on-failure --no-tests=error -j$(JOBS) -L concurrency

bench:
	./scripts/install-deps --bench
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j$(JOBS) --target benchmarks
	for b in build-release/bench/bench_*; do $$b; done

# The service built against the stand-in provider of demo/, which serves
# every provider's requests from 127.0.0.1 with imagery that matches round
# one spot of its demo box in Paris: south 48.85, west 2.28, north 48.87,
# east 2.31. No provider key is needed.
demo: deps build/CMakeCache.txt
	$(CMAKE) --build build -j$(JOBS) --target quillmer_demo_service fake_provider
	@rm -f build/tests/browser/demo-ca.pem
	@echo "Starting the stand-in provider on 127.0.0.1:15443"
	@./build/demo/fake_provider --port 15443 --write-ca build/tests/browser/demo-ca.pem & \
	  provider=$$!; trap "kill $$provider 2>/dev/null" EXIT INT TERM; \
	  for i in $$(seq 50); do [ -s build/tests/browser/demo-ca.pem ] && break; sleep 0.1; done; \
	  echo "Open http://127.0.0.1:5001 and scan the box south 48.85, west 2.28, north 48.87, east 2.31"; \
	  ./build/tests/browser/quillmer_demo_service

# The Debian package and the tar.gz of the packaged build, in build-package/.
package: deps
	./scripts/package

# The package unpacked below a fresh root and run there by a plain user, and
# the tar.gz unpacked and run in place (tests/packaging/install-test).
package-test: package
	./tests/packaging/install-test build-package

# Every fuzz target for a short bounded time (FUZZ_SECONDS each).
fuzz: deps
	./scripts/fuzz

# The service under load and faults; prints the figures.
load: deps
	./scripts/load-test

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# clang's lock analysis over every source: each shared field names its
# mutex (platform/mutex.h) and every access is checked against it.
thread-safety: deps
	./scripts/thread-safety

# Fails on any tracked source that clang-format would change.
format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# Fails on an include that points against the arrows between the rooms.
layering:
	$(CMAKE) -P scripts/check-layering.cmake

clean:
	rm -rf build build-asan build-tsan build-release build-package build-fuzz
