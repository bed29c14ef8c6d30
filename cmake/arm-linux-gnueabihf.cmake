# Cross build for the phone: 32-bit ARM, little-endian, hard-float EABI, with
# Debian's arm-linux-gnueabihf toolchain. Every executable is linked fully
# static, so it runs on the phone's kernel without the phone's C library, and
# on the build machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GCC's notes on how 32-bit ARM passes some arguments are turned off in the
# top CMakeLists.txt, for any GCC build for this processor.

# A static binary needs no -L sysroot, and leaving it out keeps qemu from
# redirecting absolute paths into /usr/arm-linux-gnueabihf.
find_program(FOTA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${FOTA_QEMU_ARM}")
