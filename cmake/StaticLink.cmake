# Fully static program (TAVRIN_STATIC=ON): one static-pie executable with no DT_NEEDED entry and no
# interpreter, for nodes whose C library and shared libraries differ from the build machine's.
#
# - libcurl is built once per build folder from Debian's curl source package
#   (cmake/build-static-curl.sh): HTTP/1.1 over OpenSSL, zlib, c-ares; nothing else.
# - Every other library links from Debian's static archives: each imported library target whose
#   file is a shared object is pointed at the .a beside it. A shared object without an archive
#   stops the configuration.
# - Only the packed programs (tavrin-system-update, tavrin-system-update-status and
#   tavrin-system-update-check) get -static-pie;
#   the other executables of such a build folder link the same archives against the shared C
#   library.
# - Static-pie: the programs load at a random address like every other PIE of the node. All code
#   linked must be position-independent: Debian compiles its archives (and glibc's libc.a) as PIE,
#   the core library and the lean libcurl are compiled with -fPIC, and the link refuses text
#   relocations (-z text), so an archive of position-dependent code stops the build.
# - Cross builds (cmake/aarch64-linux-gnu.cmake) link the target root's archives, and run the build
#   machine's protoc and grpc_cpp_plugin.
if(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_STATIC and TAVRIN_SANITIZE do not go together")
endif()

set(TAVRIN_STATIC_CURL_DIR ${CMAKE_BINARY_DIR}/curl-static)
set(TAVRIN_STATIC_CURL_LIB ${TAVRIN_STATIC_CURL_DIR}/lib/libcurl.a)
cmake_host_system_information(RESULT _tavrin_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(_tavrin_curl_target "")
if(CMAKE_CROSSCOMPILING)
  # The target's C compiler and root.
  set(_tavrin_curl_target ${CMAKE_C_COMPILER} ${CMAKE_SYSROOT})
endif()
add_custom_command(
  OUTPUT ${TAVRIN_STATIC_CURL_LIB}
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/build-static-curl.sh ${TAVRIN_STATIC_CURL_DIR} ${_tavrin_cores}
          ${_tavrin_curl_target}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/build-static-curl.sh
  COMMENT "Building the static libcurl from Debian's curl source package"
  USES_TERMINAL
  VERBATIM)
add_custom_target(tavrin_static_curl DEPENDS ${TAVRIN_STATIC_CURL_LIB})
# The imported target's include folder must exist when the build is generated.
file(MAKE_DIRECTORY ${TAVRIN_STATIC_CURL_DIR}/include)

# Replaces a shared object path by the static archive beside it; leaves anything else unchanged.
function(_tavrin_static_archive in out_var)
  set(result "${in}")
  if(in MATCHES "^(/.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "TAVRIN_STATIC: ${in} has no static archive ${archive}")
    endif()
    set(result "${archive}")
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

get_directory_property(_tavrin_imported IMPORTED_TARGETS)
foreach(target IN LISTS _tavrin_imported)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(props "")
  else()
    set(props IMPORTED_LOCATION)
    foreach(config NONE DEBUG RELEASE RELWITHDEBINFO MINSIZEREL NOCONFIG)
      list(APPEND props IMPORTED_LOCATION_${config})
    endforeach()
  endif()
  foreach(prop IN LISTS props)
    get_target_property(location ${target} ${prop})
    if(location)
      _tavrin_static_archive("${location}" archive)
      set_target_properties(${target} PROPERTIES ${prop} "${archive}")
    endif()
  endforeach()
  # Libraries found through pkg-config name their files in the link interface.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    set(fixed "")
    foreach(item IN LISTS links)
      _tavrin_static_archive("${item}" item)
      list(APPEND fixed "${item}")
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${fixed}")
  endif()
endforeach()

# libcurl: the lean one built above, with what it needs.
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TAVRIN_STATIC_CURL_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TAVRIN_STATIC_CURL_DIR}/include
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;c-ares::cares")
foreach(config NONE DEBUG RELEASE RELWITHDEBINFO MINSIZEREL NOCONFIG)
  set_property(TARGET CURL::libcurl PROPERTY IMPORTED_LOCATION_${config})
endforeach()
add_dependencies(tavrin_core tavrin_static_curl)

# The code generators run here, so a cross build takes the build machine's, whatever the target's
# CMake package files name (cmake/make-sysroot.sh makes sure that their versions are the same).
if(CMAKE_CROSSCOMPILING)
  find_program(TAVRIN_HOST_PROTOC protoc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_program(TAVRIN_HOST_GRPC_CPP_PLUGIN grpc_cpp_plugin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  foreach(pair "protobuf::protoc=${TAVRIN_HOST_PROTOC}"
               "gRPC::grpc_cpp_plugin=${TAVRIN_HOST_GRPC_CPP_PLUGIN}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 target)
    list(GET pair 1 program)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${program})
    foreach(config NONE DEBUG RELEASE RELWITHDEBINFO MINSIZEREL NOCONFIG)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${program})
    endforeach()
  endforeach()
endif()

# The relative relocations that the start-up code applies, packed (DT_RELR, glibc 2.36): a table of
# about 10 KB instead of about 900 KB to read at every start. Debian 12's GNU ld (2.40) packs them
# on x86_64 only, and says it ignores the option elsewhere.
set(_tavrin_packed_relocs "")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(_tavrin_packed_relocs -Wl,-z,pack-relative-relocs)
endif()
set_target_properties(tavrin_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
foreach(program tavrin-system-update tavrin-system-update-status tavrin-system-update-check)
  target_compile_options(${program} PRIVATE -fPIE)
  target_link_options(${program} PRIVATE -static-pie -Wl,-z,text ${_tavrin_packed_relocs}
                      -Wl,--gc-sections)
endforeach()
