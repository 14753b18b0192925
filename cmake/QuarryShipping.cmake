# What a Windows program needs to ship: an application manifest and a version
# resource. Both come from settings, set once per release:
#
#   FORERUN_EXECUTION_LEVEL (cache string)
#       The runner's requestedExecutionLevel: asInvoker, highestAvailable or
#       requireAdministrator (the default: a game installed under Program Files
#       can only be patched by an administrator). Anything else stops the
#       configuration. The README explains the choice.
#   FORERUN_PRODUCT_NAME, FORERUN_COMPANY_NAME (cache strings)
#       ProductName and CompanyName of every program.
#   FORERUN_PRODUCT_VERSION, FORERUN_FILE_VERSION (cache strings)
#       "a.b.c.d", each part 0 to 65535; the file version defaults to the
#       product version.
#
#   quarry_add_program_manifest(<target> DESCRIPTION <text> [NAME <name>]
#                               [LEVEL <level>])
#       Gives a Windows executable the manifest (with the level, asInvoker by
#       default; the runner passes FORERUN_EXECUTION_LEVEL) and the version
#       resource (FileDescription <text>; InternalName <name>, by default the
#       target's output name, and OriginalFilename <name>.exe). Nothing on
#       POSIX, whose loader reads neither.
#
# Texts are printable ASCII without '<', '>' or '&': they go into a resource
# script and an XML document unescaped, and a setting that needs escaping is
# more likely a mistake than a product name.
include_guard(GLOBAL)

set(QUARRY_EXECUTION_LEVELS asInvoker highestAvailable requireAdministrator)
set(FORERUN_EXECUTION_LEVEL requireAdministrator CACHE STRING
    "The runner's requested execution level: asInvoker, highestAvailable or requireAdministrator")
if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(CACHE FORERUN_EXECUTION_LEVEL PROPERTY STRINGS ${QUARRY_EXECUTION_LEVELS})
endif()
set(FORERUN_PRODUCT_NAME "Corvane Forerun" CACHE STRING "ProductName of the shipped programs")
set(FORERUN_COMPANY_NAME "Corvane" CACHE STRING "CompanyName of the shipped programs")
set(FORERUN_PRODUCT_VERSION "2.23.0.0" CACHE STRING "ProductVersion of the shipped programs, a.b.c.d")
set(FORERUN_FILE_VERSION "" CACHE STRING "FileVersion of the shipped programs, a.b.c.d (empty: the product version)")

# Stops the configuration unless level is one the manifest schema knows.
function(quarry_check_execution_level level)
    if(NOT "${level}" IN_LIST QUARRY_EXECUTION_LEVELS)
        message(FATAL_ERROR "execution level '${level}': use asInvoker, highestAvailable or requireAdministrator")
    endif()
endfunction()

# "a.b.c.d" as the resource script's "a,b,c,d", or the configuration stops.
function(_quarry_version_commas out setting version)
    if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "${setting} '${version}': four numbers a.b.c.d")
    endif()
    foreach(i 1 2 3 4)
        if(CMAKE_MATCH_${i} GREATER 65535)
            message(FATAL_ERROR "${setting} '${version}': each part is 0 to 65535")
        endif()
    endforeach()
    string(REPLACE "." "," commas "${version}")
    set(${out} "${commas}" PARENT_SCOPE)
endfunction()

function(_quarry_check_text setting text)
    if(NOT text MATCHES "^[ -~]+$" OR text MATCHES "[<>&\"]")
        message(FATAL_ERROR "${setting} '${text}': printable ASCII without < > & or \"")
    endif()
endfunction()

# Writes <dir>/<name>.manifest and <dir>/<name>.rc (which names the manifest),
# changing neither when its content is the same. Usable in script mode, so
# that a test can make them for every level without a build.
function(quarry_write_program_resources dir name file_name description level)
    quarry_check_execution_level("${level}")
    foreach(setting FORERUN_PRODUCT_NAME FORERUN_COMPANY_NAME)
        _quarry_check_text(${setting} "${${setting}}")
    endforeach()
    _quarry_check_text(DESCRIPTION "${description}")
    set(version_product_version "${FORERUN_PRODUCT_VERSION}")
    set(version_file "${FORERUN_FILE_VERSION}")
    if(version_file STREQUAL "")
        set(version_file "${version_product_version}")
    endif()
    _quarry_version_commas(version_product_commas FORERUN_PRODUCT_VERSION "${version_product_version}")
    _quarry_version_commas(version_file_commas FORERUN_FILE_VERSION "${version_file}")

    # An assembly name is dotted words: the company's and the program's.
    string(REGEX REPLACE "[^A-Za-z0-9]+" "" company_word "${FORERUN_COMPANY_NAME}")
    string(REGEX REPLACE "[^A-Za-z0-9]+" "" program_word "${name}")
    set(manifest_name "${company_word}.${program_word}")
    set(manifest_version "${version_file}")
    set(manifest_description "${description}")
    set(manifest_level "${level}")
    set(manifest_file "${name}.manifest")
    set(version_company "${FORERUN_COMPANY_NAME}")
    set(version_product "${FORERUN_PRODUCT_NAME}")
    set(version_description "${description}")
    set(version_internal_name "${name}")
    set(version_file_name "${file_name}")

    set(templates ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    file(MAKE_DIRECTORY ${dir})
    configure_file(${templates}/QuarryProgram.manifest.in ${dir}/${name}.manifest @ONLY)
    configure_file(${templates}/QuarryVersion.rc.in ${dir}/${name}.rc @ONLY)
endfunction()

function(quarry_add_program_manifest target)
    cmake_parse_arguments(ARG "" "DESCRIPTION;NAME;LEVEL" "" ${ARGN})
    if(NOT WIN32)
        return()
    endif()
    if(NOT ARG_DESCRIPTION)
        message(FATAL_ERROR "quarry_add_program_manifest(${target}) needs a DESCRIPTION")
    endif()
    if(NOT ARG_LEVEL)
        set(ARG_LEVEL asInvoker)
    endif()
    set(output_name ${ARG_NAME})
    if(NOT output_name)
        get_target_property(output_name ${target} OUTPUT_NAME)
    endif()
    if(NOT output_name)
        set(output_name ${target})
    endif()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/quarry-program-resources/${target})
    quarry_write_program_resources(${dir} ${output_name} "${output_name}${CMAKE_EXECUTABLE_SUFFIX}"
                                   "${ARG_DESCRIPTION}" ${ARG_LEVEL})
    target_sources(${target} PRIVATE ${dir}/${output_name}.rc)
    # windres finds the manifest beside the script; the build tracks the
    # script, so the manifest is named as a dependency of its own.
    set_source_files_properties(${dir}/${output_name}.rc TARGET_DIRECTORY ${target} PROPERTIES
        INCLUDE_DIRECTORIES ${dir} OBJECT_DEPENDS ${dir}/${output_name}.manifest)
endfunction()

# The runner's level is checked when the build is configured, not first when a
# program takes it.
quarry_check_execution_level("${FORERUN_EXECUTION_LEVEL}")
