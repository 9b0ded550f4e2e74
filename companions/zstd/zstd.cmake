# libzstd as the target zir_zstd. The Windows build takes the decompressor
# that companions/zstd/build-zstd.sh builds with MinGW from Debian's source
# (the Makefile's step runs it before configure and passes its folder as
# ZIR_ZSTD; CMake never fetches); the native build takes Debian's libzstd
# (libzstd-dev), compressor included, for zir-publish and the fuzzers.
if(TARGET zir_zstd)
  return()
endif()
if(WIN32)
  set(ZIR_ZSTD "" CACHE PATH "libzstd's decompressor, as companions/zstd/build-zstd.sh prints its folder")
  if(NOT EXISTS "${ZIR_ZSTD}/lib/libzstd_decompress.a")
    message(FATAL_ERROR "libzstd's decompressor is not at '${ZIR_ZSTD}': build through make, or pass "
                        "-DZIR_ZSTD=$(companions/zstd/build-zstd.sh)")
  endif()
  add_library(zir_zstd STATIC IMPORTED GLOBAL)
  set_target_properties(zir_zstd PROPERTIES IMPORTED_LOCATION "${ZIR_ZSTD}/lib/libzstd_decompress.a"
                                            INTERFACE_INCLUDE_DIRECTORIES "${ZIR_ZSTD}/include"
                                            INTERFACE_COMPILE_DEFINITIONS "ZSTD_STATIC_LINKING_ONLY")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZIR_LIBZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
  add_library(zir_zstd INTERFACE IMPORTED GLOBAL)
  set_target_properties(zir_zstd PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::ZIR_LIBZSTD
                                            INTERFACE_COMPILE_DEFINITIONS "ZSTD_STATIC_LINKING_ONLY")
endif()
