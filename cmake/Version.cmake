# Build-time settings: Version from the project, CommitSHA and BuildTime from the
# checkout. The generated file is rewritten only when the revision changes, so an
# unchanged tree does not relink.
set(EVENKO_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version_info.cpp)
add_custom_target(evenko_version_info
  COMMAND ${CMAKE_COMMAND}
    -DOUT=${EVENKO_VERSION_CPP}
    -DVERSION=${PROJECT_VERSION}
    -DSRC=${CMAKE_SOURCE_DIR}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${EVENKO_VERSION_CPP}
  COMMENT "" VERBATIM)
