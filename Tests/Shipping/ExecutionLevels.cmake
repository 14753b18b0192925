# cmake -DSOURCE=<checkout> -DWORK=<dir> -P ExecutionLevels.cmake
#
# The manifest settings as a configuration meets them: each execution level
# makes a manifest naming it, and a level, version or text the resources
# cannot carry stops the configuration with a message naming the setting.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${SOURCE}/cmake/QuarryShipping.cmake)

foreach(level asInvoker highestAvailable requireAdministrator)
    quarry_write_program_resources(${WORK}/${level} Forerun Forerun.exe "Runner" ${level})
    file(READ ${WORK}/${level}/Forerun.manifest manifest)
    if(NOT manifest MATCHES "<requestedExecutionLevel level=\"${level}\" uiAccess=\"false\"/>")
        message(FATAL_ERROR "the manifest for ${level} does not request it:\n${manifest}")
    endif()
    file(READ ${WORK}/${level}/Forerun.rc script)
    if(NOT script MATCHES "1 24 \"Forerun.manifest\"")
        message(FATAL_ERROR "the script for ${level} does not name its manifest")
    endif()
endforeach()

# Each refused setting is tried in a configuration of its own; the message
# must name what is wrong.
set(refusals
    "FORERUN_EXECUTION_LEVEL=asAdministrator|execution level 'asAdministrator'"
    "FORERUN_EXECUTION_LEVEL=requireadministrator|execution level 'requireadministrator'"
    "FORERUN_EXECUTION_LEVEL=|execution level ''"
    "FORERUN_PRODUCT_VERSION=2.23|FORERUN_PRODUCT_VERSION '2.23': four numbers"
    "FORERUN_FILE_VERSION=1.2.3.65536|FORERUN_FILE_VERSION '1.2.3.65536': each part is 0 to 65535"
    "FORERUN_COMPANY_NAME=Corvane <Games>|FORERUN_COMPANY_NAME 'Corvane <Games>'"
    "FORERUN_PRODUCT_NAME=Say \"hi\"|FORERUN_PRODUCT_NAME")
file(WRITE ${WORK}/configure.cmake
    "cmake_minimum_required(VERSION 3.25)\n"
    "include(${SOURCE}/cmake/QuarryShipping.cmake)\n"
    "quarry_write_program_resources(${WORK}/refused Forerun Forerun.exe \"Runner\" \${FORERUN_EXECUTION_LEVEL})\n")
foreach(refusal IN LISTS refusals)
    string(REPLACE "|" ";" parts "${refusal}")
    list(GET parts 0 setting)
    list(GET parts 1 expected)
    execute_process(COMMAND ${CMAKE_COMMAND} "-D${setting}" -P ${WORK}/configure.cmake
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(FIND "${out}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
        message(FATAL_ERROR "-D${setting} was not refused with \"${expected}\" (exit ${rc}):\n${out}")
    endif()
endforeach()
message(STATUS "execution levels and refusals as expected")
