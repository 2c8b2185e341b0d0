# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

# The concurrency tests run once more under ThreadSanitizer, in a build folder
# that builds only them; their ctest labels are the programs' names.
TSAN_TARGETS = job_runs_test job_control_test export_tests shell_commands_test agent_server_test
TSAN_LABELS = ^($(subst $() $(),|,$(strip $(TSAN_TARGETS))))$$
# `make fuzz`: seconds and inputs per fuzz target.
FUZZ_SECONDS ?= 300
FUZZ_RUNS ?= 100000000

.PHONY: run test deps build-release build-test build-tsan build-fuzz fuzz bench

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_TESTS=OFF -DYELT_BENCH=OFF
	cmake --build build/release -j $(JOBS)

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON -DYELT_TESTS=ON -DYELT_BENCH=OFF
	cmake --build build/test -j $(JOBS)

build-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DYELT_TSAN=ON -DYELT_TESTS=ON -DYELT_BENCH=OFF
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)

build-fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_FUZZ=ON \
	  -DYELT_TESTS=OFF -DYELT_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# Against the login service of this build unless YELT_AUTH_BROKER_URL names another.
run: build-release
	login-service/run-desktop build/release

test: build-test build-tsan build-fuzz
	scripts/run-tests build/test
	CTEST_ARGS="-L $(TSAN_LABELS)" scripts/run-tests build/tsan
	scripts/run-fuzz build/fuzz

fuzz: build-fuzz
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS)

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DYELT_TESTS=ON -DYELT_BENCH=ON
	cmake --build build/bench -j $(JOBS)
