# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need). Libraries come from the
# folder ORLENTA_WINDOWS_DEPS (built by scripts/lib/windows-deps) and from
# mingw's own sysroot, never from the Linux system; everything links
# statically, so the executables run without any DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# try_compile projects read this file again: hand them the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORLENTA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(ORLENTA_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORLENTA_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${ORLENTA_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_STATICLIB ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Test executables are run (for test discovery and by ctest) under wine.
find_program(ORLENTA_WINE wine)
if(ORLENTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORLENTA_WINE})
endif()
