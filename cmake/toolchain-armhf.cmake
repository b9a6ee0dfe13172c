# Cross build for 32-bit ARM Linux, hard-float ABI (Debian armhf), run under
# qemu-arm. Needs g++-arm-linux-gnueabihf and qemu-user on the host, and a
# sysroot holding the armhf zlib and GoogleTest (tools/armhf_test.sh unpacks
# Debian's zlib1g, zlib1g-dev and libgtest-dev there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KESTRINE_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KESTRINE_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRINE_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRINE_ARM_TRIPLET})

if(NOT KESTRINE_ARMHF_SYSROOT)
  set(KESTRINE_ARMHF_SYSROOT /var/cache/kestrine/armhf-sysroot)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRINE_ARMHF_SYSROOT)

# VFP only: NEON flushes subnormals to zero, which would change results.
# The codec's own flags (-ffp-contract=off, no fast-math) come from the
# project and apply here unchanged. zconf.h sits in the triplet folder.
set(KESTRINE_ARM_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${KESTRINE_ARM_FLAGS}")
# Debian's pyconfig.h includes <triplet/python3.X/pyconfig.h>, so the sysroot's
# /usr/include is searched too, after the cross C library's own headers.
set(CMAKE_CXX_FLAGS_INIT "${KESTRINE_ARM_FLAGS} -isystem ${KESTRINE_ARMHF_SYSROOT}/usr/include/${KESTRINE_ARM_TRIPLET} -idirafter ${KESTRINE_ARMHF_SYSROOT}/usr/include")

# The cross C library under /usr/<triplet>, the unpacked packages in the
# sysroot; nothing from the host's own /usr.
set(CMAKE_FIND_ROOT_PATH ${KESTRINE_ARMHF_SYSROOT} /usr/${KESTRINE_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test executables through the emulator. The loader takes
# libc from the cross tree it belongs to (pairing one release's ld.so with
# another's libc crashes at the first pthread_create), zlib from the sysroot.
find_program(KESTRINE_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(KESTRINE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRINE_QEMU_ARM} -L /usr/${KESTRINE_ARM_TRIPLET}
      -E LD_LIBRARY_PATH=/usr/${KESTRINE_ARM_TRIPLET}/lib:${KESTRINE_ARMHF_SYSROOT}/lib/${KESTRINE_ARM_TRIPLET}:${KESTRINE_ARMHF_SYSROOT}/usr/lib/${KESTRINE_ARM_TRIPLET})
endif()
