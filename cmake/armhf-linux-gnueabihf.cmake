# Cross build for the board: 32-bit ARM, hard-float EABI, with Debian's cross compiler and the
# armhf library packages installed through multiarch (scripts/install-deps.sh --board).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# 64-bit file offsets and inode numbers: without them stat() and readdir() on a 32-bit
# system fail with EOVERFLOW for files whose inode number does not fit 32 bits (overlay and
# large file systems), and a file test would wrongly report "absent".
# 64-bit time_t (glibc 2.34 on, needs the 64-bit offsets): the clock endpoint, the Date
# header and the log lines keep working after 2038-01-19 03:14:07 UTC. Every call that
# takes or returns a time then goes to glibc's 64-bit entry point (__clock_gettime64,
# __time64, ...); tests/package/check-binaries.sh checks that none of the 32-bit ones is
# left, the libraries linked in statically included.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Multiarch keeps the armhf libraries beside the host's ones under /usr; the library
# architecture above makes find_* pick /usr/lib/arm-linux-gnueabihf. Programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# armhf development packages that cannot sit beside the host's (scripts/install-deps.sh
# unpacks them there).
list(APPEND CMAKE_PREFIX_PATH /opt/kelpo-armhf/usr)

# pkg-config must read the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Lets a build run its armhf programs on the host (test discovery, if tests are built). No -L:
# the loader and C library come from the multiarch libc6:armhf under /lib, which must match each
# other; the cross compiler's copy in /usr/arm-linux-gnueabihf may be a different release.
find_program(KELPO_QEMU_ARM qemu-arm)
if(KELPO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELPO_QEMU_ARM})
endif()
