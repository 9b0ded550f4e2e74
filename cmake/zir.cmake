# Shared build helpers.

# Windows defaults: static run time so no libgcc/libstdc++/winpthread DLL is needed.
macro(zir_windows_defaults)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
  set(ZIR_STATIC_LINK -static -static-libgcc -static-libstdc++)
  add_link_options(${ZIR_STATIC_LINK})
  # Sections on page boundaries in the file: Wine then maps an image's pages
  # from the file as they are touched. At the linker's 512-byte default it
  # reads the whole image (debug sections included) into private memory,
  # 5 MiB of resident memory for the installer's own image.
  add_link_options(-Wl,--file-alignment,4096)
  # Every unit test binary runs under Wine through this wrapper.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/harness/wine-run.sh)
endmacro()

# GoogleTest, cross-built from Debian's googletest source.
macro(zir_add_gtest)
  if(NOT TARGET gtest)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
endmacro()

# One CTest entry per test binary: each Wine process start costs about a second.
# Usage: zir_add_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS <labels>] [TIMEOUT s])
function(zir_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(WIN32)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gtest gtest_main)
  else()
    find_package(GTest REQUIRED)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels ${T_LABELS})
  if(WIN32)
    list(APPEND labels wine)
  else()
    list(APPEND labels native)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

# Subdirectories that a later piece of work fills in may be empty for now.
macro(zir_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# zir_delay_load_system_dlls(<name>...): every later "target_link_libraries(...
# <name>)" links delay-loading stubs of that system DLL instead of MinGW's
# import library. A DLL that is not among the KnownDLLs and is imported the
# ordinary way is looked up by the loader before the program's first
# instruction, in the program's own folder first: a download folder can hold
# a planted copy. The stubs load it at its first call, by its System32 path.
# They are generated at build time from the toolchain's own import library
# (cmake/delayload/make-stubs.sh).
function(zir_delay_load_system_dlls)
  foreach(name ${ARGN})
    set(stubs ${CMAKE_BINARY_DIR}/delayload/${name}_stubs.c)
    add_custom_command(OUTPUT ${stubs}
      COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/delayload/make-stubs.sh ${CMAKE_C_COMPILER} ${name} ${stubs}
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/delayload/make-stubs.sh ${CMAKE_SOURCE_DIR}/cmake/delayload/resolve.c.in
      COMMENT "Delay-loading stubs of ${name}.dll"
      VERBATIM)
    # A target of the DLL's own name takes the place of the plain library name.
    add_library(${name} STATIC ${stubs})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME zir_delay_${name})
  endforeach()
endfunction()
