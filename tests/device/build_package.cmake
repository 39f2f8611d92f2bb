# cmake -DBUILD=DIR -DOUT=DIR -P build_package.cmake: builds the build's Debian package
# afresh into OUT with cpack.
if(NOT OUT MATCHES "^/.+/[^/]+$" OR NOT EXISTS "${BUILD}/CPackConfig.cmake")
  message(FATAL_ERROR "build_package.cmake: needs -DBUILD=<build dir> -DOUT=<output dir>")
endif()
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${CMAKE_CPACK_COMMAND}" -G DEB -B "${OUT}" --config "${BUILD}/CPackConfig.cmake"
  RESULT_VARIABLE rc TIMEOUT 240)
file(GLOB debs "${OUT}/*.deb")
list(LENGTH debs count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "build_package.cmake: cpack failed (${rc}) or made ${count} packages")
endif()
