# Compile options shared by every target of this project, kept in one interface
# target so that outside projects linking quarry do not inherit -Werror.
add_library(quarry_warnings INTERFACE)
target_compile_options(quarry_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 at -O3 (a Release build) reports std::string's own copies as
# overlapping (-Wrestrict on char_traits::copy, a known false alarm of that
# release, fixed in 13): it stays a warning there instead of failing the build.
target_compile_options(quarry_warnings INTERFACE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict>)

# The compiler's run-time built into a Windows program, so that it needs no
# mingw DLLs beside it; empty on POSIX. quarry links it PUBLIC, so every program
# that links the library gets it, the project's own and outside ones (through
# add_subdirectory or an installed copy: it is exported with quarry); a program
# of the project that does not link quarry links it itself.
add_library(quarry_static_runtime INTERFACE)
if(WIN32)
    target_link_options(quarry_static_runtime INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Frame pointers in every build: the error log's manual stack trace walks them.
add_compile_options(-fno-omit-frame-pointer)
if(NOT WIN32)
    add_compile_options(-mno-omit-leaf-frame-pointer)
endif()

if(WIN32)
    # Wine's debug help library reads DWARF 4 only.
    add_compile_options(-gdwarf-4)
    # Every program of the project may use the 4 GB of address space a 32-bit
    # process gets on a 64-bit system (2 GB without the flag): archives of any
    # size are read through bounded views, but the heaps, the large blocks and
    # the tools' buffers grow with the patch. Nothing in the code treats an
    # address at or above 2 GB as negative; the tests run the memory manager's
    # and the reader's suites with every address below 2 GB taken.
    add_link_options(-Wl,--large-address-aware)
else()
    add_compile_options(-g)
endif()

if(QUARRY_SANITIZE)
    add_compile_options(-fsanitize=${QUARRY_SANITIZE} -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QUARRY_SANITIZE})
endif()
