# zir_xz_decoder: 7-Zip's public-domain C xz decoder (the same fetched C/
# folder as the archiver's, see decoder.cmake), single-threaded, as a small
# static library. The engine decodes the per-file store's objects with it;
# the archiver DLL stays for the volumes.
set(ZIR_7ZIP_C "" CACHE PATH "7-Zip's C/ folder, as companions/7-zip32/fetch-7zip.sh prints it")
if(NOT EXISTS "${ZIR_7ZIP_C}/XzDec.c")
  message(FATAL_ERROR "7-Zip's C xz decoder is not at '${ZIR_7ZIP_C}': build through make, or pass "
                      "-DZIR_7ZIP_C=$(companions/7-zip32/fetch-7zip.sh)")
endif()
if(NOT TARGET zir_xz_decoder)
  set(xz_sources)
  # XzDec also reads the filters an xz stream may name (branch converters,
  # delta) and the SHA-256 check.
  foreach(f Xz.c XzDec.c XzCrc64.c XzCrc64Opt.c Lzma2Dec.c LzmaDec.c Alloc.c CpuArch.c 7zCrc.c 7zCrcOpt.c
            Bra.c Bra86.c BraIA64.c Delta.c Sha256.c Sha256Opt.c)
    list(APPEND xz_sources ${ZIR_7ZIP_C}/${f})
  endforeach()
  set_source_files_properties(${xz_sources} PROPERTIES COMPILE_OPTIONS "-w")
  add_library(zir_xz_decoder STATIC ${xz_sources})
  target_include_directories(zir_xz_decoder SYSTEM PUBLIC ${ZIR_7ZIP_C})
  # One object decodes on its worker's thread: no threads of the decoder's own.
  target_compile_definitions(zir_xz_decoder PUBLIC Z7_ST)
  target_compile_options(zir_xz_decoder PRIVATE -O2)
endif()
