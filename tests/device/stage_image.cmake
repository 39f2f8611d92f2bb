# cmake -DBUILD=DIR -DROOT=DIR -P stage_image.cmake: stages the build's device image
# afresh into the scratch root ROOT (DESTDIR, prefix "/"), as the package would lay it out.
if(NOT ROOT MATCHES "^/.+/[^/]+$" OR NOT IS_DIRECTORY "${BUILD}")
  message(FATAL_ERROR "stage_image.cmake: needs -DBUILD=<build dir> -DROOT=<scratch root>")
endif()
file(REMOVE_RECURSE "${ROOT}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${ROOT}" "${CMAKE_COMMAND}" --install "${BUILD}" --prefix /
  OUTPUT_QUIET RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "stage_image.cmake: install into ${ROOT} failed: ${rc}")
endif()

# The targets that every service's default dependencies name: the scratch root has no
# systemd of its own, so plain ones stand in for systemd-analyze verify --root (in the
# administrator's directory, apart from what the image installs).
foreach(target sysinit.target basic.target shutdown.target multi-user.target timers.target)
  file(WRITE "${ROOT}/etc/systemd/system/${target}" "[Unit]\nDescription=stand-in\n")
endforeach()
