# The publisher key the installer carries, made at build time into the
# BCRYPT_ECCPUBLIC_BLOB that CNG imports (crypto/signature.h).
#
#   zir_publisher_key_source(<out-var> <key-file or ""> <symbol>)
#     a generated C++ source defining zir::<symbol>[] and zir::<symbol>Size
#     (size 0 when no key file is given);
#   zir_publisher_key_library(<target> <key-file or ""> [TEST])
#     crypto/publisher_key.cpp over such a source: VerifyPublisherSignature;
#     TEST marks a throw-away key (CarriesTestPublisherKey).
#
# The key file is a PEM public key of the curve P-256 (any point form) or the
# raw 65-byte uncompressed point (04 || X || Y). A PEM file goes through the
# openssl program; a private key is refused, so it never ends up in a build.
function(zir_publisher_key_source out_var key symbol)
  set(ZIR_PUBLISHER_KEY_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_publisher_key.cmake)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_data.cpp)
  set(deps ${ZIR_PUBLISHER_KEY_SCRIPT})
  if(key)
    list(APPEND deps ${key})
    find_program(ZIR_OPENSSL_PROGRAM openssl)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DKEY=${key} -DOUT=${out} -DSYMBOL=${symbol} -DOPENSSL=${ZIR_OPENSSL_PROGRAM}
            -P ${ZIR_PUBLISHER_KEY_SCRIPT}
    DEPENDS ${deps} COMMENT "publisher key ${symbol}: ${key}" VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

function(zir_publisher_key_library target key)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "TEST" "" "")
  zir_publisher_key_source(data "${key}" kPublisherKeyBlob_${target})
  # The generated name differs per library; publisher_key.cpp sees one name.
  # An object library: its objects go into every program that links it
  # whatever the link order, so the engine's calls always find the key.
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/crypto/publisher_key.cpp ${data})
  target_compile_definitions(${target} PRIVATE ZIR_PUBLISHER_KEY_SYMBOL=kPublisherKeyBlob_${target}
                             ZIR_PUBLISHER_KEY_IS_TEST=$<BOOL:${ARG_TEST}>)
  target_link_libraries(${target} PUBLIC zir_crypto)
endfunction()
