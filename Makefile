# Front door over CMake. BUILD and BIN let several checkouts or helpers build side by side.
BUILD ?= build
BIN ?= $(CURDIR)/bin
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all test demo bench install uninstall clean configure

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_BIN_DIR=$(BIN) \
	      -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	./scripts/demo.sh $(BIN)

bench:
	./scripts/bench-deps.sh
	$(MAKE) all
	cmake --build $(BUILD) --target bench

install: all
	cmake --install $(BUILD)

uninstall:
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf $(BUILD) $(BIN)
