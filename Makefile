# The two set-up commands: `make run` and `make test`. Both install what is missing first (with
# sudo when not run as root): `make run` what building and running need, `make test` (and
# `make bench`) also the servers and tools of the tests, without starting any system service.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Compiler warnings fail the build in CI (CI set) and wherever WERROR=1 is given.
WERROR ?= $(if $(CI),1,0)
# `make test SANITIZE=1`: the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# built in a folder of its own (twice the compile work: at most 8 jobs, three links at a time).
ifeq ($(SANITIZE),1)
BUILD_DIR := build-sanitize
JOBS := $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_EXTRA := -DHALCYRA_SANITIZE=ON
export ASAN_OPTIONS ?= detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/scripts/sanitize.supp
endif
# The test servers' addresses go where this build's tests read them.
export TEST_SERVICES_ENV ?= $(CURDIR)/$(BUILD_DIR)/test-services.env
DATA_DIR_ARG := $(if $(DATA_DIR),--data-dir $(DATA_DIR),)

export CCACHE_BASEDIR := $(CURDIR)
# The folder a build runs in is left out of the cache's key (it would be hashed for the debug
# information), so a clone in another folder builds from the same cache.
export CCACHE_NOHASHDIR := 1
# Lets ccache cache sources built with precompiled headers.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps test-deps configure build run serve test bench clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --tests

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=$(if $(filter 1,$(WERROR)),ON,OFF) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The desktop entry: the main window where there is a display, else the bridge served headless.
run: build
	$(BUILD_DIR)/ferrowind $(DATA_DIR_ARG)

# The same back end, always headless.
serve: build
	$(BUILD_DIR)/ferrowind serve $(DATA_DIR_ARG)

# A test that fails is run once more before it counts as failed: a few flood tests measure a
# server under a load that the suite's own parallel tests can add to; the first failure's
# output stays in the log. The material of Debian's source packages is fetched first, outside
# any test's time limit (scripts/real-material: once, then from its cache); the tests over it
# (label real-material) run after the rest, with their own time and their lines of counts and
# skip reasons, "real-material: …", printed from the run's log.
test: test-deps build
	@scripts/real-material
	@scripts/test-services start
	@status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 \
		--repeat until-pass:2 -LE real-material || status=$$?; \
	echo "the real-material tests:"; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 \
		-L real-material || status=$$?; \
	grep -h '^real-material: ' $(BUILD_DIR)/Testing/Temporary/LastTest.log | sort -u; \
	scripts/test-services stop; exit $$status

bench: test-deps build
	@cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
