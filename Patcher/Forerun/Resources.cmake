# The runner's window resources: the failure dialog (113) and its caption icon
# (1), from one resource script, Forerun.rc. The icon is drawn as text
# (ForerunIcon.txt) and made into ForerunIcon.ico at build time. On Windows
# windres compiles the script into the program; on POSIX windres compiles the
# same script into a plain .res file, whose resources ResourceTool turns into a
# unit that registers them, unchanged, with the platform layer.
#
# ResourceTool (Tools/ResourceTool) is a host program, built with the host's
# compiler for both targets; it is put beside the resources it makes.
set(FORERUN_RESOURCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/Forerun.rc)
set(FORERUN_RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/forerun-resources)
set(forerun_icon ${FORERUN_RESOURCE_DIR}/ForerunIcon.ico)

file(MAKE_DIRECTORY ${FORERUN_RESOURCE_DIR})
quarry_add_host_program(ResourceTool SOURCE_DIR ${PROJECT_SOURCE_DIR}/Tools/ResourceTool
                        PROGRAM_DIR ${FORERUN_RESOURCE_DIR})
set(forerun_tool ${ResourceTool_HOST_PROGRAM})
add_custom_command(OUTPUT ${forerun_icon}
    COMMAND ${forerun_tool} icon ${CMAKE_CURRENT_LIST_DIR}/ForerunIcon.txt ${forerun_icon}
    DEPENDS ResourceTool_host ${forerun_tool} ${CMAKE_CURRENT_LIST_DIR}/ForerunIcon.txt
    COMMENT "Drawing ForerunIcon.ico")
set(forerun_outputs ${forerun_icon})

if(NOT WIN32)
    # windres is the cross toolchain's (scripts/bootstrap installs it); it only
    # compiles the script here, with the host's preprocessor.
    find_program(FORERUN_WINDRES NAMES windres i686-w64-mingw32-windres x86_64-w64-mingw32-windres REQUIRED)
    set(forerun_res ${FORERUN_RESOURCE_DIR}/Forerun.res)
    set(forerun_unit ${FORERUN_RESOURCE_DIR}/ForerunResources.cpp)
    add_custom_command(OUTPUT ${forerun_res}
        COMMAND ${FORERUN_WINDRES} -O res -I ${FORERUN_RESOURCE_DIR}
                --preprocessor=${CMAKE_CXX_COMPILER} --preprocessor-arg=-E --preprocessor-arg=-xc
                --preprocessor-arg=-DRC_INVOKED -i ${FORERUN_RESOURCE_SCRIPT} -o ${forerun_res}
        DEPENDS ${FORERUN_RESOURCE_SCRIPT} ${forerun_icon}
        COMMENT "Compiling Forerun.rc")
    add_custom_command(OUTPUT ${forerun_unit}
        COMMAND ${forerun_tool} posix-unit ${forerun_res} ${forerun_unit}
        DEPENDS ResourceTool_host ${forerun_tool} ${forerun_res}
        COMMENT "Registering the resources of Forerun.rc")
    list(APPEND forerun_outputs ${forerun_unit})
endif()
add_custom_target(forerun_resources DEPENDS ${forerun_outputs})
# For the function below, which programs in other directories call.
set_property(GLOBAL PROPERTY FORERUN_RESOURCE_SCRIPT ${FORERUN_RESOURCE_SCRIPT})
set_property(GLOBAL PROPERTY FORERUN_RESOURCE_DIR ${FORERUN_RESOURCE_DIR})

# Gives `target` the dialog and the icon.
function(forerun_add_window_resources target)
    get_property(script GLOBAL PROPERTY FORERUN_RESOURCE_SCRIPT)
    get_property(dir GLOBAL PROPERTY FORERUN_RESOURCE_DIR)
    add_dependencies(${target} forerun_resources)
    if(WIN32)
        target_sources(${target} PRIVATE ${script})
        # windres finds the icon in the build tree.
        set_source_files_properties(${script} TARGET_DIRECTORY ${target} PROPERTIES
            INCLUDE_DIRECTORIES ${dir} OBJECT_DEPENDS ${dir}/ForerunIcon.ico)
    else()
        target_sources(${target} PRIVATE ${dir}/ForerunResources.cpp)
    endif()
endfunction()

# Gives a runner program its manifest and version resource (Windows): the
# configured execution level, and the runner's file names whatever the
# target is called, since a studio ships it under a name of its own.
function(forerun_add_program_manifest target)
    quarry_add_program_manifest(${target} NAME Forerun DESCRIPTION "${FORERUN_PRODUCT_NAME} pre-patch runner"
                                LEVEL ${FORERUN_EXECUTION_LEVEL})
endfunction()
