# Quick start: `make run` and `make test`. Both set up what is missing first.
JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan

.PHONY: all setup build asan run test test-release test-asan bench clean

all: build

setup:
	@scripts/setup.sh

$(RELEASE)/CMakeCache.txt: | setup
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release >/dev/null

$(ASAN)/CMakeCache.txt: | setup
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQV_SANITIZE=ON >/dev/null

build: setup $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS) -- --no-print-directory

asan: setup $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS) -- --no-print-directory

run: build
	cd examples/hello && ../../$(RELEASE)/bin/quivane run
	@echo

test-release: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

bench: build
	cmake --build $(RELEASE) -j $(JOBS) --target $$(cmake --build $(RELEASE) --target help | sed -n 's/^\.\.\. \(bench_[a-z0-9_]*\).*/\1/p')

clean:
	rm -rf $(RELEASE) $(ASAN)
