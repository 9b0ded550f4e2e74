# The build time an installer carries (formats/installer_release.h): the
# self-update refuses a published installer built earlier than the running
# one. It must be the same for every build of the same sources, so it is not
# the clock of the build machine:
#   -DZIR_BUILD_TIME=<seconds since 1970>   when given;
#   else $ENV{SOURCE_DATE_EPOCH}            (reproducible-builds convention);
#   else the commit time of the checked-out commit (git);
#   else the time of the configure, with a warning.
# Fixed when the folder is configured.
function(zir_build_time_source out_var)
  if(DEFINED ZIR_BUILD_TIME AND NOT ZIR_BUILD_TIME STREQUAL "")
    set(seconds ${ZIR_BUILD_TIME})
  elseif(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(seconds $ENV{SOURCE_DATE_EPOCH})
  else()
    execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR seconds STREQUAL "")
      string(TIMESTAMP seconds "%s" UTC)
      message(WARNING "No ZIR_BUILD_TIME, SOURCE_DATE_EPOCH or git commit: the installer carries the configure "
                      "time (${seconds}) as its build time")
    endif()
  endif()
  if(NOT seconds MATCHES "^[0-9]+$" OR seconds GREATER 999999999999)
    message(FATAL_ERROR "build time ${seconds}: seconds since 1970 expected")
  endif()
  string(LENGTH "${seconds}" length)
  math(EXPR pad "12 - ${length}")
  string(REPEAT "0" ${pad} zeros)
  set(ZIR_BUILD_TIME_DIGITS "${zeros}${seconds}")
  set(out ${CMAKE_BINARY_DIR}/generated/build_time.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/formats/build_time.cpp.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
  set(ZIR_BUILD_TIME_SECONDS ${seconds} PARENT_SCOPE)
endfunction()
