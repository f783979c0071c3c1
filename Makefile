# Front door for newcomers and CI. `make run` and `make test` install what is
# missing, build, and then run the server or every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PY ?= /usr/bin/python3
# The libFuzzer targets (tests/fuzz/) build apart, with clang-16 and sanitizers.
FUZZ_BUILD_DIR ?= $(BUILD_DIR)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=
FUZZ_SMOKE_SECONDS ?= 3

RELEASE_BUILD_DIR ?= $(BUILD_DIR)-release

.PHONY: deps build release-build run test unit bench clean fuzz-build fuzz fuzz-smoke

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The optimised build type users pick; it must build warning-free too.
release-build: deps
	cmake -S . -B $(RELEASE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
	cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-server $(BUILD_DIR)/quorvelane

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	QV_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PY) -m pytest -q -n 8 tests/api
	$(MAKE) fuzz-smoke
	$(MAKE) release-build

bench: build
	cmake --build $(BUILD_DIR) --target qv_bench
	@echo "see bench/README.md for the wrk comparisons"

fuzz-build: deps
	cmake -S tests/fuzz -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each target for FUZZ_SECONDS (or FUZZ_RUNS executions), keeping its corpus
# in $(FUZZ_BUILD_DIR)/fuzz-corpus; FUZZ_TARGETS="multipart dotenv" picks some.
fuzz: fuzz-build
	bash tests/fuzz/run-fuzz.sh $(FUZZ_BUILD_DIR) long $(FUZZ_SECONDS) $(FUZZ_RUNS)

# A few seconds per target from the seeds; fails on any crash.
fuzz-smoke: fuzz-build
	bash tests/fuzz/run-fuzz.sh $(FUZZ_BUILD_DIR) smoke $(FUZZ_SMOKE_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(RELEASE_BUILD_DIR)
