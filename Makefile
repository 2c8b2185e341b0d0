# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build-release build-test bench

deps:
	scripts/install-deps

build-release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYELT_TESTS=OFF -DYELT_BENCH=OFF
	cmake --build build/release -j $(JOBS)

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DYELT_SANITIZE=ON -DYELT_TESTS=ON -DYELT_BENCH=OFF
	cmake --build build/test -j $(JOBS)

run: build-release
	build/release/src/main/diruvazavodur

test: build-test
	scripts/run-tests build/test

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DYELT_TESTS=ON -DYELT_BENCH=ON
	cmake --build build/bench -j $(JOBS)
