# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so std::thread and std::mutex work). Programs built with it run here under
# the project's Wine 10 (scripts/wine10/bin/wine, from the Debian 13 chroot
# scripts/windows-test.sh makes), which CTest uses to run the tests; never
# under the host's Wine, whose winscard is a stub.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_wine10 "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine10/bin/wine" ABSOLUTE)
set(VELNOR_WINE "${_wine10}" CACHE FILEPATH "the Wine that runs the Windows tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELNOR_WINE})

# The runtime (libgcc, libstdc++, winpthread) linked in, so a program runs
# from any directory without its DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
