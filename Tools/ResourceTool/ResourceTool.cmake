# ResourceTool, the build-host tool that draws a program's icon and turns a
# compiled resource file into a unit for the POSIX layer. It runs on the build
# host for both targets, so it is compiled with the host's own C++ compiler
# rather than as a target of this build; its source and this rule live here
# together, and the programs that carry resources (the runner) call the rule.
set(QUARRY_RESOURCE_TOOL_SOURCE ${CMAKE_CURRENT_LIST_DIR}/ResourceTool.cpp)

if(CMAKE_CROSSCOMPILING)
    find_program(QUARRY_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
else()
    set(QUARRY_HOST_CXX ${CMAKE_CXX_COMPILER})
endif()

# quarry_add_resource_tool(<output>): a custom command that builds the tool at
# <output>; depend on <output> to run it.
function(quarry_add_resource_tool output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${QUARRY_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Werror -o ${output} ${QUARRY_RESOURCE_TOOL_SOURCE}
        DEPENDS ${QUARRY_RESOURCE_TOOL_SOURCE}
        COMMENT "Building the host tool ResourceTool")
endfunction()
