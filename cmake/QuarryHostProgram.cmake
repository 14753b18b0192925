# Programs that run on the build host during the build or the tests, whatever
# the target: each is a CMake project of its own, built by ExternalProject with
# the host's C++ compiler (the build's own compiler on a native build), so that
# nothing of the target build reaches it: not the cross toolchain, nor the
# sanitizers, link options or warnings settings of this project.
#
#   quarry_add_host_program(<name> SOURCE_DIR <dir> [PROGRAM_DIR <dir>]
#                           [CMAKE_ARGS <arg>...])
#       Builds the executable <name> of the project in SOURCE_DIR, in
#       <current binary dir>/<name>-host, and puts it in PROGRAM_DIR (by default
#       that build directory). Sets <name>_HOST_PROGRAM in the caller to its
#       path and defines the target <name>_host that builds it. A custom
#       command that runs it names both in DEPENDS: the target so that it is
#       built first, the path so that the command runs again when it changes.
#       CMAKE_ARGS go to the program's configure, after -DCMAKE_BUILD_TYPE=Release.
#
# The program's build runs on every build of this one: only it knows the
# program's sources (some live outside SOURCE_DIR) and their headers, and it
# does nothing when none changed, so the program keeps its time stamp and the
# commands that run it do not run again.
include_guard(GLOBAL)
include(ExternalProject)

function(quarry_add_host_program name)
    cmake_parse_arguments(ARG "" "SOURCE_DIR;PROGRAM_DIR" "CMAKE_ARGS" ${ARGN})
    if(NOT ARG_SOURCE_DIR)
        message(FATAL_ERROR "quarry_add_host_program(${name}) needs a SOURCE_DIR")
    endif()
    set(binary_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-host)
    set(program_dir ${binary_dir})
    set(args -DCMAKE_BUILD_TYPE=Release)
    if(ARG_PROGRAM_DIR)
        set(program_dir ${ARG_PROGRAM_DIR})
        list(APPEND args -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${program_dir})
    endif()
    if(NOT CMAKE_CROSSCOMPILING)
        list(APPEND args -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
    endif()
    set(program ${program_dir}/${name})
    ExternalProject_Add(${name}_host
        SOURCE_DIR ${ARG_SOURCE_DIR}
        BINARY_DIR ${binary_dir}
        CMAKE_ARGS ${args} ${ARG_CMAKE_ARGS}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${program})
    set(${name}_HOST_PROGRAM ${program} PARENT_SCOPE)
endfunction()
