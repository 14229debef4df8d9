# Front door over CMake. BUILD and BIN let several checkouts or helpers build side by side.
BUILD ?= build
BIN ?= $(CURDIR)/bin
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# The sanitized pass of `make test` builds and runs everything again apart from the normal build.
ASAN_BUILD ?= $(BUILD)-asan
ASAN_BIN ?= $(BIN)-asan
# `make fuzz`: each libFuzzer target runs this long; needs clang.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
FUZZ_CC ?= clang-14

# `make simulate`: simulated transfers for SIM_SECONDS of CPU time, or the one scenario of SIM_SEED,
# built apart with assert() on (the normal build leaves asserts out, as the installed programs do).
SIM_BUILD ?= $(BUILD)-sim
SIM_SECONDS ?= 60
SIM_SEED ?=
SIM_FLAGS ?=

# `make cross-aarch64`: the programs and the library compiled for 64-bit ARM (g++-aarch64-linux-gnu),
# so that a build that works only on x86 fails.
CROSS_BUILD ?= $(BUILD)-aarch64

.PHONY: all test test-asan fuzz demo bench install uninstall clean configure simulate cross-aarch64

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BIN_DIR=$(BIN) \
            -DCMAKE_INSTALL_PREFIX=$(PREFIX)
# What `make install` installs, and all that `make demo` needs.
INSTALLED_TARGETS = server corvel nessel

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# BUILD_TESTING is set every time because `make demo` turns it off in the same build directory.
configure:
	$(CONFIGURE) -DBUILD_TESTING=ON $(CMAKE_FLAGS) >/dev/null

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

# Every test again with AddressSanitizer and UndefinedBehaviorSanitizer in the programs, the
# library and the tests, and with assert() on; the black-box tests run the sanitized programs. Programs built against
# the installed (sanitized) library load the sanitizer's runtime after libc, which it accepts
# only with verify_asan_link_order=0.
test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BIN_DIR=$(ASAN_BIN) \
	      -DCORVEL_SANITIZE=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
	      ctest --output-on-failure -j $(JOBS)

fuzz:
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A first run in seconds: only the two programs and the library, configured without the tests so
# that neither GoogleTest nor the tests' build is needed. `make` and `make test` turn them back on.
demo:
	$(CONFIGURE) -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	./scripts/demo.sh $(BIN)

simulate:
	cmake -S . -B $(SIM_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BIN_DIR=$(abspath $(SIM_BUILD))/bin \
	      -DCORVEL_ASSERTS=ON -DBUILD_TESTING=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SIM_BUILD) -j $(JOBS) --target simulate
	$(SIM_BUILD)/bin/simulate $(if $(SIM_SEED),--seed $(SIM_SEED),--seconds $(SIM_SECONDS)) $(SIM_FLAGS)

cross-aarch64:
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCORVEL_BIN_DIR=$(abspath $(CROSS_BUILD))/bin -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(CROSS_BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)

bench:
	./scripts/bench-deps.sh
	$(MAKE) all
	cmake --build $(BUILD) --target bench

# Builds only what it installs: neither GoogleTest nor the tests are needed. A new build directory
# is configured without the tests; one that has them keeps them.
install:
	$(CONFIGURE) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	cmake --install $(BUILD)

uninstall:
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf $(BUILD) $(BIN) $(ASAN_BUILD) $(ASAN_BIN) $(FUZZ_BUILD) $(SIM_BUILD) $(CROSS_BUILD)
