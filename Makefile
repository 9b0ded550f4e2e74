# One entry point. BUILD names the build folder, so several work trees (or
# people) can build side by side: make BUILD=build-json test-unit
BUILD  ?= build
NATIVE ?= $(BUILD)/native
JOBS   ?= $(shell nproc)
FUZZ_SECONDS ?= 60
export ZIR_BUILD := $(abspath $(BUILD))
H := tests/harness
# The publisher key pair of this build folder: the Windows build carries its
# public half, and the demo and the end-to-end tests sign what they publish
# with its private half (tools/demo/install-lib.sh). A release build names
# its own public key (CMAKE_ARGS=-DZIR_PUBLISHER_KEY=publisher.pub.pem) and
# never gets this one; its private key never comes near a build folder.
SIGNING := $(abspath $(BUILD))/signing
# The build knows which it carries: a test-key installer says so in its log.
ifeq ($(findstring ZIR_PUBLISHER_KEY,$(CMAKE_ARGS)),)
KEY_DEP := $(SIGNING)/publisher.pub.pem
KEY_ARG := -DZIR_PUBLISHER_KEY=$(SIGNING)/publisher.pub.pem -DZIR_TEST_PUBLISHER_KEY=ON
else
KEY_ARG := -DZIR_TEST_PUBLISHER_KEY=OFF
endif
# What the fetch steps found, read by the configure commands.
CURL_PATH  := $(BUILD)/libcurl.path
SEVENZ_PATH := $(BUILD)/7zip-source.path
ZSTD_PATH  := $(BUILD)/libzstd.path
SOURCES = -DZIR_CURL_DLL="$$(cat $(CURL_PATH))" -DZIR_7ZIP_C="$$(cat $(SEVENZ_PATH))" -DZIR_ZSTD="$$(cat $(ZSTD_PATH))"

.PHONY: all deps curl 7zip-source zstd windows native test test-unit test-native test-fuzz test-e2e bench demo clean

all: windows native

deps:
	@sh tools/ci/setup-deps.sh

# The pieces built or fetched outside the clone, pinned to one source version
# each and cached in ~/.cache/zir: asked for by every build (a cached answer
# is immediate), before any configure, and a failure stops the build here.
curl:
	@mkdir -p $(BUILD)
	@companions/curl/build-curl.sh > $(CURL_PATH) || \
	  { echo "make: libcurl.dll could not be built (companions/curl/build-curl.sh)" >&2; exit 1; }

$(SIGNING)/publisher.pub.pem:
	@mkdir -p $(SIGNING)
	@(umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out $(SIGNING)/publisher.pem)
	@openssl ec -in $(SIGNING)/publisher.pem -pubout -out $@ 2>/dev/null

7zip-source:
	@mkdir -p $(BUILD)
	@companions/7-zip32/fetch-7zip.sh > $(SEVENZ_PATH) || \
	  { echo "make: 7-Zip's C decoder could not be fetched (companions/7-zip32/fetch-7zip.sh)" >&2; exit 1; }

# The installer's patch decoder: libzstd's decompressor, built with MinGW.
zstd:
	@mkdir -p $(BUILD)
	@companions/zstd/build-zstd.sh > $(ZSTD_PATH) || \
	  { echo "make: libzstd's decompressor could not be built (companions/zstd/build-zstd.sh)" >&2; exit 1; }

$(BUILD)/CMakeCache.txt: | $(KEY_DEP) curl 7zip-source zstd
	@mkdir -p $(BUILD)
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-i686.cmake \
	  -DCMAKE_BUILD_TYPE=Release $(SOURCES) $(KEY_ARG) $(CMAKE_ARGS) >/dev/null

# A folder configured before it had a key pair gets this build's key; one
# that names a key already keeps it, and is marked as a test build when that
# key is the folder's own pair.
windows: $(BUILD)/CMakeCache.txt curl 7zip-source zstd $(KEY_DEP)
	@cmake -S . -B $(BUILD) $(SOURCES) \
	  $$(grep -q '^ZIR_PUBLISHER_KEY:FILEPATH=.' $(BUILD)/CMakeCache.txt || echo '$(KEY_ARG)') \
	  $$(grep -qx 'ZIR_PUBLISHER_KEY:FILEPATH=$(SIGNING)/publisher.pub.pem' $(BUILD)/CMakeCache.txt && \
	     echo -DZIR_TEST_PUBLISHER_KEY=ON) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

$(NATIVE)/CMakeCache.txt: | 7zip-source
	@mkdir -p $(NATIVE)
	CC=clang CXX=clang++ cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=Release -DZIR_FUZZ=ON \
	  -DZIR_7ZIP_C="$$(cat $(SEVENZ_PATH))" $(CMAKE_ARGS) >/dev/null

native: $(NATIVE)/CMakeCache.txt 7zip-source
	@cmake -S . -B $(NATIVE) -DZIR_7ZIP_C="$$(cat $(SEVENZ_PATH))" >/dev/null
	cmake --build $(NATIVE) -j$(JOBS)

# Unit tests under Wine (one Xvfb and one prefix for the whole run).
test-unit: windows
	$(H)/prefix.sh
	$(H)/with-xvfb.sh $(H)/wine-session.sh ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L wine

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure -j$(JOBS) -L native

test-fuzz: native
	@tests/fuzz/run-fuzzers.sh $(NATIVE) $(FUZZ_SECONDS)

test-e2e: all
	$(H)/prefix.sh
	$(H)/with-xvfb.sh tests/e2e/run-all.sh

test:
	@rm -f $(BUILD)/.timings
	@tools/ci/timed.sh "set-up" sh tools/ci/setup-deps.sh
	@tools/ci/timed.sh "libcurl" $(MAKE) --no-print-directory curl
	@tools/ci/timed.sh "build" $(MAKE) --no-print-directory all
	@tools/ci/timed.sh --keep-going "unit tests (Wine)" $(MAKE) --no-print-directory test-unit
	@tools/ci/timed.sh --keep-going "native tests" $(MAKE) --no-print-directory test-native
	@tools/ci/timed.sh --keep-going "fuzzing" $(MAKE) --no-print-directory test-fuzz
	@tools/ci/timed.sh --keep-going "end-to-end tests" $(MAKE) --no-print-directory test-e2e
	@tools/ci/timed.sh --summary

# Set-up, build and run one after the other, whatever -j says: the build
# needs what the set-up installs.
bench:
	@sh tools/ci/setup-deps.sh
	@$(MAKE) --no-print-directory all
	$(H)/prefix.sh
	$(H)/with-xvfb.sh tests/bench/run-all.sh

demo:
	@sh tools/ci/setup-deps.sh
	@$(MAKE) --no-print-directory all
	@tools/demo/run-demo.sh

clean:
	rm -rf $(BUILD)
