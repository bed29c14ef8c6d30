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

# -Wno-psabi: GCC notes, for vector iterators and initializer lists of some
# types passed by value, that GCC 7.1 changed how ARM passes such arguments.
# That matters only to code that passes them across a library boundary built
# by an older compiler, and nothing here does: every binary is linked static
# from code this compiler builds. The notes ran to hundreds of lines in the
# test code and buried the build's real warnings. (Read when a tree is first
# configured: an older build-arm32 takes it with `cmake --fresh --preset
# arm32`.)
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# A static binary needs no -L sysroot, and leaving it out keeps qemu from
# redirecting absolute paths into /usr/arm-linux-gnueabihf.
find_program(FOTA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${FOTA_QEMU_ARM}")
