# Quick start: `make run` and `make test`. Both set up what is missing first:
# `make run` what building and running need, `make test` also what the tests
# compare against and compile with. `make run` builds the executable alone;
# the test programs build in `make test`.
# The compile progress lines are left out of what the build prints; warnings
# and errors are shown (V=1 shows everything).
SHELL   := bash
JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
ifeq ($(V),1)
QUIET :=
else
QUIET := | { grep -Ev '^\[ *[0-9]+%\] |^Consolidate compiler generated dependencies' || true; }
endif

.PHONY: all setup setup-tests setup-bench build asan run test test-release test-asan bench clean

all: build

setup:
	@scripts/setup.sh

setup-tests:
	@scripts/setup.sh --tests

setup-bench:
	@scripts/setup.sh --bench

$(RELEASE)/CMakeCache.txt: | setup
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release >/dev/null

$(ASAN)/CMakeCache.txt: | setup
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQV_SANITIZE=ON >/dev/null

build: setup $(RELEASE)/CMakeCache.txt
	@echo "building $(RELEASE)/bin/quivane"
	@set -o pipefail; cmake --build $(RELEASE) -j $(JOBS) --target quivane -- --no-print-directory $(QUIET)

asan: setup $(ASAN)/CMakeCache.txt
	@echo "building $(ASAN) (executable and test programs)"
	@set -o pipefail; cmake --build $(ASAN) -j $(JOBS) --target tests -- --no-print-directory $(QUIET)

run: build
	@echo "running examples/hello: quivane run"
	@cd examples/hello && ../../$(RELEASE)/bin/quivane run
	@echo

test-release: setup-tests build
	@echo "building $(RELEASE) test programs"
	@set -o pipefail; cmake --build $(RELEASE) -j $(JOBS) --target tests -- --no-print-directory $(QUIET)
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-asan: setup-tests asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

bench: setup-bench build
	cmake --build $(RELEASE) -j $(JOBS) --target $$(cmake --build $(RELEASE) --target help | sed -n 's/^\.\.\. \(bench_[a-z0-9_]*\).*/\1/p')

clean:
	rm -rf $(RELEASE) $(ASAN)
