# Usage requirements shared by the project's own targets.

configure_file(${CMAKE_CURRENT_LIST_DIR}/root.h.in ${CMAKE_BINARY_DIR}/generated/vexo/root.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/vexo/version.h @ONLY)

# The device root and the headers of the host's contract.
add_library(vexo_root INTERFACE)
target_include_directories(vexo_root INTERFACE
  ${CMAKE_BINARY_DIR}/generated
  ${PROJECT_SOURCE_DIR}/include)

# Warnings (as errors, except in the package build, as Debian expects), and the sanitizers
# when asked for.
add_library(vexo_warnings INTERFACE)
target_compile_options(vexo_warnings INTERFACE -Wall -Wextra)
# Clang (the fuzz build): GCC's noipa, which keeps device paths whole in the device build,
# is unknown to it, and it warns on the sign mix inside the kernel's netlink macros.
target_compile_options(vexo_warnings INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-attributes -Wno-sign-compare>)
if(VEXO_SANITIZE)
  target_compile_options(vexo_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vexo_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(VEXO_FUZZ)
  target_compile_options(vexo_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The device build takes Debian's build flags, as a package build does (dpkg-buildflags,
# every hardening feature: stack protector, _FORTIFY_SOURCE, format checks, RELRO, BIND_NOW;
# PIE is the compiler's default). The file prefix map, taken from the source directory,
# keeps the build directory's path out of the binaries, so the same sources build the same
# package anywhere.
find_program(VEXO_DPKG_BUILDFLAGS dpkg-buildflags)
if(VEXO_ROOT STREQUAL "" AND NOT VEXO_SANITIZE AND VEXO_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${VEXO_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(VEXO_DEBIAN_${kind} UNIX_COMMAND "${flags}")
  endforeach()
  target_compile_options(vexo_warnings INTERFACE
    ${VEXO_DEBIAN_CPPFLAGS} ${VEXO_DEBIAN_CXXFLAGS})
  target_link_options(vexo_warnings INTERFACE ${VEXO_DEBIAN_LDFLAGS})
else()
  target_compile_options(vexo_warnings INTERFACE -Werror)
endif()

# Installed layout of the device image (DESTDIR=<root>, prefix "/"), as vexo/root.h names
# it: the administrator's programs on PATH, the supervisor among the private programs, the
# platform libraries and modules in the package's private library directory.
set(VEXO_INSTALL_SBINDIR usr/sbin)
set(VEXO_INSTALL_LIBEXECDIR usr/libexec/${PROJECT_NAME})
set(VEXO_INSTALL_LIBDIR usr/lib/${PROJECT_NAME})
set(VEXO_INSTALL_MODULEDIR usr/lib/${PROJECT_NAME}/webapi)

# A program of the image, installed into DIR (one of the directories above), finding the
# platform libraries by a run path relative to itself.
function(vexo_install_program target dir)
  file(RELATIVE_PATH libdir /${dir} /${VEXO_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir}")
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()

# A shared library of the platform: hidden by default, found by $ORIGIN once installed.
function(vexo_platform_library target)
  target_link_libraries(${target} PRIVATE vexo_warnings)
  target_link_libraries(${target} PUBLIC vexo_root)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET default
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${VEXO_INSTALL_LIBDIR})
  # Every platform library, for the tests of the image and the package.
  set_property(GLOBAL APPEND PROPERTY VEXO_PLATFORM_LIBRARIES ${target})
endfunction()

# One room of a platform library, compiled as the library's own code: its objects go into
# the shared library that links it, its folder is its headers' place.
function(vexo_platform_objects target)
  target_link_libraries(${target} PRIVATE vexo_warnings PUBLIC vexo_root)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# A web API module: NAME.so in the host's module directory, exporting only what its
# exports.map (beside the calling CMakeLists.txt) lists, bound at load, with the platform
# libraries found by $ORIGIN/..
function(vexo_webapi_module target name)
  set(exports ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_libraries(${target} PRIVATE vexo_warnings vexo_root)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}"
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports}
    INSTALL_RPATH "$ORIGIN/..")
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${exports} -Wl,-z,now -Wl,-z,relro)
  # Clang's sanitizer and fuzzer runtimes live in the program, so a module built with them
  # has undefined references until it is loaded.
  if(NOT (VEXO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${VEXO_INSTALL_MODULEDIR})
endfunction()
