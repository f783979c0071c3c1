# Front door for newcomers and CI. `make run` and `make test` install what is
# missing, build, and then run the server or every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PY ?= /usr/bin/python3

.PHONY: deps build run test unit bench clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-server $(BUILD_DIR)/quorvelane

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	QV_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PY) -m pytest -q -n 8 tests/api

bench: build
	cmake --build $(BUILD_DIR) --target qv_bench
	@echo "see bench/README.md for the wrk comparisons"

clean:
	rm -rf $(BUILD_DIR)
