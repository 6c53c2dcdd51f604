# Entry points: make run | make test | make bench | make fuzz | make build | make install | make package | make format
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
ARGS ?=

PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test bench fuzz format clean install package

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	@$(MAKE) --no-print-directory build
	./$(BUILD_DIR)/git-client $(ARGS)

test: deps
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600
	scripts/fuzz 10

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

bench: deps
	@$(MAKE) --no-print-directory build
	bench/run $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD_DIR) && cpack
	cp $(BUILD_DIR)/git-client_*.deb .

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
