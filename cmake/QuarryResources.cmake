# The program resources the library relies on (the message table now; the public
# key and the runner's dialog join the same list). One source of truth each:
# on Windows they become real resources compiled by windres, on POSIX a generated
# C++ unit that registers them with the platform layer's resource table.
#
# quarry_add_resources(<target>) gives an executable these resources. They must be
# added to the executable itself: an unreferenced resource object inside a static
# library would never be linked.

# Where the generated resource files live. An installed copy sets this from
# QuarryConfig.cmake; a build tree sets it in quarry_generate_resources().
if(NOT DEFINED QUARRY_RESOURCE_DIR)
    set(QUARRY_RESOURCE_DIR "${CMAKE_BINARY_DIR}/quarry-resources")
endif()

function(quarry_add_resources target)
    if(WIN32)
        target_sources(${target} PRIVATE ${QUARRY_RESOURCE_DIR}/Quarry.rc)
    else()
        target_sources(${target} PRIVATE ${QUARRY_RESOURCE_DIR}/QuarryResources.cpp)
    endif()
endfunction()

# Escapes a text for a C string literal.
function(_quarry_c_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Reads the message-text source: one row a line, "<code> <text>", code in hex;
# '#' starts a comment line. Every text is stored with CR LF, as the message
# compiler stores it.
function(_quarry_read_messages source codes_var texts_prefix)
    file(STRINGS ${source} lines ENCODING UTF-8)
    set(codes "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
            continue()
        endif()
        if(NOT line MATCHES "^(0x[0-9A-Fa-f]+)[ \t]+(.*)$")
            message(FATAL_ERROR "${source}: bad message row: ${line}")
        endif()
        set(code "${CMAKE_MATCH_1}")
        string(TOUPPER "${code}" code)
        string(REPLACE "0X" "0x" code "${code}")
        list(APPEND codes "${code}")
        set(${texts_prefix}${code} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    endforeach()
    set(${codes_var} "${codes}" PARENT_SCOPE)
endfunction()

# Generates the resource files from Source/Resources into QUARRY_RESOURCE_DIR.
# Extra resources (the public key) are appended by later steps through the
# QUARRY_EXTRA_RC / QUARRY_EXTRA_POSIX_RESOURCES global properties.
function(quarry_generate_resources resource_source_dir)
    set(out "${QUARRY_RESOURCE_DIR}")
    file(MAKE_DIRECTORY ${out})
    set(messages ${resource_source_dir}/Messages.txt)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${messages})
    _quarry_read_messages(${messages} codes msg_)

    get_property(extra_rc GLOBAL PROPERTY QUARRY_EXTRA_RC)
    get_property(extra_posix GLOBAL PROPERTY QUARRY_EXTRA_POSIX_RESOURCES)

    if(WIN32)
        # Message compiler input: severity and facility come from the code itself.
        set(mc "MessageIdTypedef=DWORD\n")
        string(APPEND mc "SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)\n")
        set(facilities "")
        foreach(code IN LISTS codes)
            math(EXPR facility "(${code} >> 16) & 0xFFF" OUTPUT_FORMAT HEXADECIMAL)
            list(APPEND facilities ${facility})
        endforeach()
        list(REMOVE_DUPLICATES facilities)
        string(APPEND mc "FacilityNames=(")
        foreach(facility IN LISTS facilities)
            string(APPEND mc "F${facility}=${facility} ")
        endforeach()
        string(APPEND mc ")\nLanguageNames=(English=0x409:MSG00409)\n\n")
        foreach(code IN LISTS codes)
            math(EXPR severity "(${code} >> 30) & 3")
            math(EXPR facility "(${code} >> 16) & 0xFFF" OUTPUT_FORMAT HEXADECIMAL)
            math(EXPR id "${code} & 0xFFFF" OUTPUT_FORMAT HEXADECIMAL)
            set(sevnames Success Informational Warning Error)
            list(GET sevnames ${severity} sevname)
            string(APPEND mc "MessageId=${id}\nSeverity=${sevname}\nFacility=F${facility}\nLanguage=English\n${msg_${code}}\n.\n\n")
        endforeach()
        file(WRITE ${out}/Messages.mc.new "${mc}")
        file(COPY_FILE ${out}/Messages.mc.new ${out}/Messages.mc ONLY_IF_DIFFERENT)
        if(NOT QUARRY_WINDMC)
            set(QUARRY_WINDMC i686-w64-mingw32-windmc)
        endif()
        execute_process(COMMAND ${QUARRY_WINDMC} -A -h ${out} -r ${out} ${out}/Messages.mc
                        WORKING_DIRECTORY ${out} RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "windmc failed on ${out}/Messages.mc")
        endif()
        set(rcfile "#include <windows.h>\n")
        string(APPEND rcfile "LANGUAGE 0x9,0x1\n1 MESSAGETABLE \"${out}/MSG00409.bin\"\n")
        foreach(extra IN LISTS extra_rc)
            string(APPEND rcfile "${extra}\n")
        endforeach()
        file(WRITE ${out}/Quarry.rc.new "${rcfile}")
        file(COPY_FILE ${out}/Quarry.rc.new ${out}/Quarry.rc ONLY_IF_DIFFERENT)
    else()
        set(cpp "// Generated from Source/Resources by cmake/QuarryResources.cmake. Do not edit.\n")
        string(APPEND cpp "#include \"Posix/Resources.h\"\n\nnamespace {\n\n")
        string(APPEND cpp "const PosixMessage kMessageTable[] = {\n")
        foreach(code IN LISTS codes)
            _quarry_c_string(text "${msg_${code}}")
            string(APPEND cpp "    {${code}u, \"${text}\\r\\n\"},\n")
        endforeach()
        string(APPEND cpp "};\n\n")
        string(APPEND cpp "const PosixResourceRegistration kMessages(kMessageTable, sizeof kMessageTable / sizeof kMessageTable[0]);\n\n")
        foreach(extra IN LISTS extra_posix)
            string(APPEND cpp "${extra}\n")
        endforeach()
        string(APPEND cpp "} // namespace\n")
        file(WRITE ${out}/QuarryResources.cpp.new "${cpp}")
        file(COPY_FILE ${out}/QuarryResources.cpp.new ${out}/QuarryResources.cpp ONLY_IF_DIFFERENT)
    endif()
endfunction()
