# The two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
DATA_DIR_ARG := $(if $(DATA_DIR),--data-dir $(DATA_DIR),)

export CCACHE_BASEDIR := $(CURDIR)
# Lets ccache cache sources built with precompiled headers.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/ferrowind serve $(DATA_DIR_ARG)

test: build
	@scripts/test-services start
	@status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 || status=$$?; \
	scripts/test-services stop; exit $$status

bench: build
	@cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
