# Build step of one carried blob: copies SOURCE to OUT when it is there and not
# empty, and otherwise stops the build with the blob's name and what makes it.
#   cmake -DNAME=page -DSOURCE=<file> -DPRODUCER=<what makes it> -DOUT=<blob> -P copy_blob.cmake
if(NOT SOURCE OR NOT EXISTS "${SOURCE}" OR IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "blob '${NAME}': '${SOURCE}' does not exist; it is made by ${PRODUCER}")
endif()
file(SIZE "${SOURCE}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "blob '${NAME}': '${SOURCE}' is empty; it is made by ${PRODUCER}")
endif()
# Only a changed file touches the blob, so an unchanged one rebuilds nothing.
file(COPY_FILE "${SOURCE}" "${OUT}" ONLY_IF_DIFFERENT)
