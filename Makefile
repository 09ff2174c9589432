# The commands of the README:
#   make run      build and start the Linux daemon with the development configuration
#   make test     build and run every test
#   make package  build the Debian package ostrik-agent
# Further targets are used by CI: asan-test, tsan-test, fuzz, mingw-check, bench.
#
# `make test SANITIZE=address` builds and runs every test in the AddressSanitizer+UBSan build
# instead of the optimised one (the same as `make asan-test`). CI does so, which compiles the tree
# once for both; `make run` and `make bench` always use the optimised build.

JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
SANITIZE ?=
# Sanitized runs are several times slower, so a timing-sensitive process test gets one more try
# there; a failed first try is still printed in the run's output.
SANITIZER_CTEST_FLAGS ?= --repeat until-pass:2
# Many process tests spend most of their time waiting (the sanitized stage kept two cores about
# 60% busy, build included), so the sanitized runs keep two more tests going than there are cores.
SANITIZER_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
# The sanitizer and fuzz builds are CI's: line tables are all a sanitizer report needs, and lld
# links the test programs several times faster than the default linker. Set this empty for full
# debug information.
LLD := $(shell command -v ld.lld 2>/dev/null)
SANITIZER_BUILD_FLAGS ?= -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  $(if $(LLD),-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

.PHONY: all deps build test run package asan-test tsan-test vm-test fuzz mingw-check bench clean

all: build

deps:
	@scripts/install-deps

build/build.ninja: CMakeLists.txt
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

ifeq ($(SANITIZE),)
test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600
else ifeq ($(SANITIZE),address)
test: asan-test
else
$(error SANITIZE is either empty or "address")
endif

run: build
	@scripts/run-dev

# The Debian package ostrik-agent: build/packaging/ostrik-agent_<version>_amd64.deb.
package: deps build/build.ninja
	cmake --build build -j $(JOBS) --target ostrik_package

asan-test: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRIK_ASAN=ON -DOSTRIK_BENCH=OFF $(SANITIZER_BUILD_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(SANITIZER_TEST_JOBS) --timeout 900 $(SANITIZER_CTEST_FLAGS)

# The eBPF suite in the qemu VM, on the optimised build of only what the VM runs. CI needs it as a
# stage of its own because its sanitized `make test` does not register the VM suite.
VM_TARGETS = ostrik_vm_suite_programs
vm-test: deps build/build.ninja
	@if [ -f build/linux/daemon/tests/bpf/vm_suite.sh ]; then \
	  cmake --build build -j $(JOBS) --target $(VM_TARGETS) && \
	  { scripts/bpf-vm --build build --timeout 600 --script build/linux/daemon/tests/bpf/vm_suite.sh; rc=$$?; \
	    if [ $$rc -eq 77 ]; then echo "vm-test: SKIPPED, the VM could not run here (see above)"; exit 0; fi; exit $$rc; }; \
	else echo "vm-test: SKIPPED, the eBPF objects are not built (see cmake's warning)"; fi

# -O1 is enough for ThreadSanitizer to see every access and compiles the threaded tests' part of
# the tree a fifth faster than -O2.
TSAN_OPT_FLAGS ?= "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
tsan-test: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRIK_TSAN=ON -DOSTRIK_BENCH=OFF $(SANITIZER_BUILD_FLAGS) $(TSAN_OPT_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target ostrik_tsan_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(SANITIZER_TEST_JOBS) --timeout 900 -L tsan $(SANITIZER_CTEST_FLAGS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRIK_FUZZ=ON -DOSTRIK_BENCH=OFF $(SANITIZER_BUILD_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target ostrik_fuzzers
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

mingw-check: deps
	scripts/mingw-check

bench: build
	scripts/run-benchmarks build

clean:
	rm -rf build build-asan build-tsan build-fuzz
