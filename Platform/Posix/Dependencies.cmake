# Libraries behind the POSIX layer's built-in modules, included by
# Platform/CMakeLists.txt for quarry_platform.
#
# dbghelp.dll (Posix/DebugHelp.cpp): libunwind walks the stack, libdw's libdwfl
# names modules, symbols, source files and lines (Debian: libunwind-dev,
# libdw-dev). They are linked by name so that an installed copy of the library
# needs nothing beyond the same packages.
#
# GTK 3, behind MessageBoxA (Posix/Ui.cpp), is not linked: it is loaded at run
# time when a box is shown on a display, so the library and the test suites
# start without it and a machine without GTK falls back to the terminal.
find_path(QUARRY_LIBUNWIND_INCLUDE libunwind.h)
find_library(QUARRY_LIBUNWIND unwind)
find_path(QUARRY_LIBDW_INCLUDE elfutils/libdwfl.h)
find_library(QUARRY_LIBDW dw)
find_library(QUARRY_LIBELF elf)
if(NOT QUARRY_LIBUNWIND_INCLUDE OR NOT QUARRY_LIBUNWIND)
    message(FATAL_ERROR "libunwind not found (Debian: libunwind-dev); the POSIX layer's dbghelp.dll needs it")
endif()
if(NOT QUARRY_LIBDW_INCLUDE OR NOT QUARRY_LIBDW OR NOT QUARRY_LIBELF)
    message(FATAL_ERROR "libdw not found (Debian: libdw-dev); the POSIX layer's dbghelp.dll needs it")
endif()
target_include_directories(quarry_platform PRIVATE ${QUARRY_LIBUNWIND_INCLUDE} ${QUARRY_LIBDW_INCLUDE})
target_link_libraries(quarry_platform PRIVATE unwind dw elf)

# advapi32.dll (Posix/Crypto.cpp): MD5 and RSA signature verification over
# OpenSSL's libcrypto (Debian: libssl-dev). The installed package finds it
# again (QuarryConfig.cmake).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(quarry_platform PRIVATE OpenSSL::Crypto)
