# Developer and CI entry points. `make test` does everything on a fresh machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps configure build check sanitize fuzz bench test clean

all: build

deps:
	bash scripts/install-deps

configure:
	cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD) -j $(JOBS)

# Every test: unit tests, then the black-box tests of the built programs.
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer: first the unit tests,
# then the system tests (label system) against the sanitizer build of the daemon, which gets the
# sanitizer runtime and libcrypt preloaded (PAM modules load libcrypt late, after the sanitizer
# has set up its interceptors). pam_wrapper is preloaded ahead of the sanitizer runtime, so the
# link-order check is off; Asio's recycling allocator frees with a size ASan does not expect,
# so that check is off too. fontconfig's caches live until exit and are left out of the leak
# check (tests/lsan.supp).
SANITIZER_ENV = ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:alloc_dealloc_mismatch=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZER_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) \
  $(shell /sbin/ldconfig -p | awk '/libcrypt\.so\.1 /{print $$NF; exit}')
sanitize:
	cmake -G Ninja -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELPDM_SANITIZE=ON -DKELPDM_BENCH=OFF
	ninja -C $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE system
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) KELPDMD_LD_PRELOAD="$(SANITIZER_PRELOAD)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L system

# Each libFuzzer target for a bounded time.
fuzz:
	bash scripts/fuzz $(FUZZ_SECONDS)

bench: build
	bash bench/run $(BUILD)

# The release-build tests come last, so the run ends with their summary.
test: deps fuzz sanitize check

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
