# The archive-reading part of our 7-zip32.dll: 7-Zip's public-domain C
# decoder (fetched from Debian's source package into the user's cache, never
# kept in the clone) plus our reader and folder decoder. Included by the DLL's
# own CMakeLists and, in the native build, by the fuzz target and tests.
# ZIR_7ZIP_C names that C/ folder: the Makefile's fetch step runs
# fetch-7zip.sh (pinned to one source version) before it configures, so
# configuring never reaches the network.
set(ZIR_7ZIP_C "" CACHE PATH "7-Zip's C/ folder, as companions/7-zip32/fetch-7zip.sh prints it")
if(NOT EXISTS "${ZIR_7ZIP_C}/7zArcIn.c")
  message(FATAL_ERROR "7-Zip's C decoder is not at '${ZIR_7ZIP_C}': build through make, or pass "
                      "-DZIR_7ZIP_C=$(companions/7-zip32/fetch-7zip.sh)")
endif()

set(ZIR_7ZIP_C_FILES 7zArcIn.c 7zBuf.c 7zCrc.c 7zCrcOpt.c 7zDec.c 7zStream.c Alloc.c Bcj2.c Bra.c
    Bra86.c BraIA64.c CpuArch.c Delta.c LzmaDec.c Lzma2Dec.c Md5.c Ppmd7.c
    Ppmd7Dec.c)

# zir_7zip_reader(<target> [compile options...]): a static library of the
# decoder and our reading code, built with the given extra options.
function(zir_7zip_reader target)
  set(sources)
  foreach(f ${ZIR_7ZIP_C_FILES})
    list(APPEND sources ${ZIR_7ZIP_C}/${f})
  endforeach()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  add_library(${target} STATIC ${sources}
              ${CMAKE_SOURCE_DIR}/companions/7-zip32/archive_reader.cpp
              ${CMAKE_SOURCE_DIR}/companions/7-zip32/block_decoder.cpp
              ${CMAKE_SOURCE_DIR}/companions/7-zip32/folder_decoder.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/companions/7-zip32 ${ZIR_7ZIP_C})
  # PPMd is also allowed for compressed catalogues.
  target_compile_definitions(${target} PRIVATE Z7_PPMD_SUPPORT)
  target_compile_options(${target} PRIVATE ${ARGN})
  if(NOT WIN32)
    find_package(Threads REQUIRED)
    target_link_libraries(${target} PUBLIC Threads::Threads)
  endif()
endfunction()
