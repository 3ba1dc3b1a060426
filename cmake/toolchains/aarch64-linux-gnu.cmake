# Cross-builds for 64-bit Arm Linux with Debian's aarch64 cross compiler
# (g++-aarch64-linux-gnu) against the arm64 libraries unpacked by
# scripts/setup-arm64 into build/sysroot-arm64 (or IA_ARM64_SYSROOT).
#
# The C and C++ runtime (headers, crt files, libc.so, libstdc++) come from the
# cross compiler's own tree in /usr/aarch64-linux-gnu; every other library and
# header is looked up in the sysroot only, never on the host. Tests run under
# qemu-aarch64 with the sysroot as the loader prefix, so the build tree's
# binaries load the arm64 builds of their shared libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT IA_ARM64_SYSROOT)
  if(DEFINED ENV{IA_ARM64_SYSROOT})
    set(IA_ARM64_SYSROOT "$ENV{IA_ARM64_SYSROOT}")
  else()
    get_filename_component(IA_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-arm64" ABSOLUTE)
  endif()
endif()
set(IA_ARM64_SYSROOT "${IA_ARM64_SYSROOT}" CACHE PATH "arm64 libraries unpacked by scripts/setup-arm64")
if(NOT EXISTS "${IA_ARM64_SYSROOT}/.packages")
  message(FATAL_ERROR "no arm64 sysroot in ${IA_ARM64_SYSROOT}: run scripts/setup-arm64")
endif()
# try_compile projects see the sysroot as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IA_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${IA_ARM64_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${IA_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${IA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${IA_ARM64_SYSROOT}/usr/share/pkgconfig")

# Headers of the sysroot's libraries, after the cross compiler's own (the
# architecture-specific half, such as openssl/opensslconf.h, lives apart).
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT
    " -idirafter ${IA_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -idirafter ${IA_ARM64_SYSROOT}/usr/include")
endforeach()

# Shared libraries pull in others (libcurl needs libnghttp2, ...): let the
# linker find those in the sysroot too.
set(_ia_arm64_libdirs "${IA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu" "${IA_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
foreach(dir IN LISTS _ia_arm64_libdirs)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

# A run path into this machine's sysroot means nothing on an Arm host; under
# qemu the loader prefix finds the libraries.
set(CMAKE_SKIP_BUILD_RPATH ON)

find_program(IA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run;${IA_ARM64_SYSROOT}")
