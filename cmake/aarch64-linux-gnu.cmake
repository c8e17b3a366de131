# Cross build for 64-bit Arm (aarch64) on a Debian build machine of another architecture, with
# Debian's cross compiler (g++-aarch64-linux-gnu) and a target root of arm64 development packages
# that cmake/make-sysroot.sh unpacks. scripts/package --arch arm64 uses it:
#
#   cmake/make-sysroot.sh arm64 build-static-arm64/sysroot
#   cmake -S . -B build-static-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DTAVRIN_SYSROOT=$PWD/build-static-arm64/sysroot -DTAVRIN_STATIC=ON
#
# Libraries, headers, pkg-config files and CMake package files come from the target root only;
# programs (ccache, protoc, grpc_cpp_plugin) from the build machine. The C library linked is the
# target root's (Debian's current arm64 libc6-dev), not the older one of the cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Also read again for every try_compile, which gets TAVRIN_SYSROOT through the list below.
if(NOT TAVRIN_SYSROOT)
  message(FATAL_ERROR "set TAVRIN_SYSROOT to the arm64 root of cmake/make-sysroot.sh")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_SYSROOT)
set(CMAKE_SYSROOT ${TAVRIN_SYSROOT})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${TAVRIN_SYSROOT}/usr/lib/aarch64-linux-gnu/")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
    "${TAVRIN_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TAVRIN_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVRIN_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})
