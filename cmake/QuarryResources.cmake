# The program resources the library relies on: the message table now; the public
# key and the runner's dialog join the same set. One source of truth each: on
# Windows they become real resources compiled by windres, on POSIX a generated
# C++ unit that registers them with the platform layer (Platform/include/Posix/Resources.h)
# in the layout Windows gives them, so the module calls read them alike.
#
#   quarry_add_resources(<target> [STRINGS <file>])
#       Gives an executable the program resources. They must be added to the
#       executable itself: an unreferenced resource object inside a static
#       library would never be linked. STRINGS adds a string table of the
#       target's own (see _quarry_string_table below).
#
#   quarry_add_resource_file(NAME <name> TYPE <type> FILE <path>)
#       Adds a binary resource (e.g. NAME ICONDATA TYPE 10) to every program
#       that takes the common resources (the public key has its own function,
#       quarry_add_public_key). A name or type that is a number (or "#n") is an integer id,
#       as FindResourceA takes it; RCDATA is type 10. Other names are upper
#       case, as the resource compiler stores them. The file must exist at
#       configure time.
#
#   Raw hooks, for resources that need resource-script statements (a dialog):
#   the global properties QUARRY_EXTRA_RC (lines appended to the Windows script)
#   and QUARRY_EXTRA_POSIX_RESOURCES (C++ text appended to the generated unit,
#   inside an anonymous namespace, with Posix/Resources.h included).
#
# Everything registered before the end of the project's top-level CMakeLists.txt
# is part of the resources: they are written then.

# Where the generated resource files live. An installed copy sets this from
# QuarryConfig.cmake; a build tree uses its own binary directory. Kept in a
# global property too, so that a project that adds this one as a subdirectory
# finds it from its own directories.
if(NOT DEFINED QUARRY_RESOURCE_DIR)
    set(QUARRY_RESOURCE_DIR "${CMAKE_BINARY_DIR}/quarry-resources")
endif()
set_property(GLOBAL PROPERTY QUARRY_RESOURCE_DIR "${QUARRY_RESOURCE_DIR}")

function(quarry_add_resources target)
    cmake_parse_arguments(ARG "" "STRINGS" "" ${ARGN})
    get_property(QUARRY_RESOURCE_DIR GLOBAL PROPERTY QUARRY_RESOURCE_DIR)
    if(WIN32)
        set(rc ${QUARRY_RESOURCE_DIR}/Quarry.rc)
        target_sources(${target} PRIVATE ${rc})
        # The script names its data files relative to the resource directory,
        # so that an installed copy works wherever it is.
        set_source_files_properties(${rc} PROPERTIES INCLUDE_DIRECTORIES ${QUARRY_RESOURCE_DIR})
    else()
        target_sources(${target} PRIVATE ${QUARRY_RESOURCE_DIR}/QuarryResources.cpp)
    endif()
    if(ARG_STRINGS)
        _quarry_string_table(${target} ${ARG_STRINGS})
    endif()
endfunction()

function(quarry_add_resource_file)
    cmake_parse_arguments(ARG "" "NAME;TYPE;FILE" "" ${ARGN})
    if(NOT ARG_NAME OR NOT ARG_TYPE OR NOT ARG_FILE)
        message(FATAL_ERROR "quarry_add_resource_file needs NAME, TYPE and FILE")
    endif()
    get_filename_component(file "${ARG_FILE}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY QUARRY_RESOURCE_FILES "${ARG_NAME}|${ARG_TYPE}|${file}")
endfunction()

# Writes a file only when its content changed, so that builds stay incremental.
# The draft lives outside the resource directory, which is installed whole.
function(_quarry_write_if_different path content)
    get_filename_component(name ${path} NAME)
    set(draft ${CMAKE_BINARY_DIR}/CMakeFiles/quarry-resources.drafts/${name})
    file(WRITE ${draft} "${content}")
    file(COPY_FILE ${draft} ${path} ONLY_IF_DIFFERENT)
endfunction()

# Escapes a text for a C string literal.
function(_quarry_c_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# "0x" and 8 upper-case hex digits: one spelling per code, which sorts as numbers do.
function(_quarry_code_spelling out value)
    math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 digits)
    string(TOUPPER "${digits}" digits)
    string(LENGTH "${digits}" n)
    while(n LESS 8)
        string(PREPEND digits "0")
        math(EXPR n "${n} + 1")
    endwhile()
    set(${out} "0x${digits}" PARENT_SCOPE)
endfunction()

# Little-endian hex digits of a value of `bytes` bytes.
function(_quarry_le_hex out value bytes)
    set(hex "")
    math(EXPR last "${bytes} - 1")
    foreach(i RANGE 0 ${last})
        math(EXPR b "(${value} >> (8 * ${i})) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${b}" 2 -1 b)
        string(LENGTH "${b}" n)
        if(n LESS 2)
            string(PREPEND b "0")
        endif()
        string(APPEND hex "${b}")
    endforeach()
    string(TOLOWER "${hex}" hex)
    set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Reads a resource text source: one row a line, "<id> <text>", blanks between
# them; '#' starts a comment line and blank lines are skipped. <id_pattern> is
# the regular expression an id must match (anything math(EXPR) takes). Returns
# the ids' values, in decimal and in the order of the file, in <ids_var>, and
# each row's text (all after the blanks that follow its id) in
# <texts_prefix><value>. A row that does not match, or an id whose value
# appears twice, stops the configuration; <what> names the rows in the message.
function(_quarry_read_rows source what id_pattern ids_var texts_prefix)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines ENCODING UTF-8)
    set(ids "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
            continue()
        endif()
        if(NOT line MATCHES "^(${id_pattern})[ \t]+(.*)$")
            message(FATAL_ERROR "${source}: bad ${what} row: ${line}")
        endif()
        set(text "${CMAKE_MATCH_2}")
        math(EXPR id "${CMAKE_MATCH_1}")
        if(id IN_LIST ids)
            message(FATAL_ERROR "${source}: ${what} id ${CMAKE_MATCH_1} appears twice")
        endif()
        list(APPEND ids ${id})
        set(${texts_prefix}${id} "${text}" PARENT_SCOPE)
    endforeach()
    set(${ids_var} "${ids}" PARENT_SCOPE)
endfunction()

# Reads the message-text source: rows "<code> <text>", code in hex. Returns the
# codes sorted, each spelled by _quarry_code_spelling, and the texts (without
# trailing blanks) in <prefix><code>. A code with the customer or reserved bit,
# or a text that is empty or not printable ASCII (the table is single-byte),
# stops the configuration.
function(_quarry_read_messages source codes_var texts_prefix)
    _quarry_read_rows(${source} message "0[xX][0-9A-Fa-f]+" values row_)
    set(codes "")
    foreach(value IN LISTS values)
        _quarry_code_spelling(code ${value})
        string(REGEX REPLACE "[ \t]+$" "" text "${row_${value}}")
        if(text STREQUAL "")
            message(FATAL_ERROR "${source}: bad message row: code ${code} has no text")
        endif()
        math(EXPR bits "(${value} >> 28) & 3")
        if(NOT bits EQUAL 0)
            message(FATAL_ERROR "${source}: code ${code} has the customer or reserved bit set")
        endif()
        if(NOT text MATCHES "^[ -~]+$")
            message(FATAL_ERROR "${source}: text of ${code} is not printable ASCII")
        endif()
        list(APPEND codes "${code}")
        set(${texts_prefix}${code} "${text}" PARENT_SCOPE)
    endforeach()
    list(SORT codes)
    set(${codes_var} "${codes}" PARENT_SCOPE)
endfunction()

# The message table as Windows stores it (MESSAGE_RESOURCE_DATA), as hex digits:
#   u32 blockCount; blockCount x {u32 lowId, u32 highId, u32 offsetToEntries};
#   then per block one entry per id: {u16 length, u16 flags = 0 (ANSI), text
#   with its CR LF, 1 to 4 NULs up to a multiple of 4}.
# A block is a run of consecutive codes. This is byte for byte what the message
# compiler makes of the same rows.
function(_quarry_message_table_hex out codes_var texts_prefix)
    set(codes ${${codes_var}})
    # Blocks: "low;high" pairs.
    set(lows "")
    set(highs "")
    set(prev "")
    foreach(code IN LISTS codes)
        math(EXPR value "${code}")
        if(prev STREQUAL "")
            set(low ${value})
        else()
            math(EXPR next "${prev} + 1")
            if(NOT value EQUAL next)
                list(APPEND lows ${low})
                list(APPEND highs ${prev})
                set(low ${value})
            endif()
        endif()
        set(prev ${value})
    endforeach()
    if(NOT prev STREQUAL "")
        list(APPEND lows ${low})
        list(APPEND highs ${prev})
    endif()
    list(LENGTH lows block_count)

    # Entries, and each block's offset.
    math(EXPR offset "4 + 12 * ${block_count}")
    set(entries "")
    set(offsets "")
    set(block 0)
    foreach(code IN LISTS codes)
        math(EXPR value "${code}")
        if(block LESS block_count)
            list(GET lows ${block} low)
            if(value EQUAL low)
                list(APPEND offsets ${offset})
                math(EXPR block "${block} + 1")
            endif()
        endif()
        string(HEX "${${texts_prefix}${code}}\r\n" text_hex)
        string(LENGTH "${text_hex}" digits)
        math(EXPR text_bytes "${digits} / 2")
        math(EXPR padded "(${text_bytes} + 4) / 4 * 4")
        math(EXPR length "4 + ${padded}")
        _quarry_le_hex(length_hex ${length} 2)
        string(APPEND entries "${length_hex}0000${text_hex}")
        math(EXPR nuls "${padded} - ${text_bytes}")
        foreach(i RANGE 1 ${nuls})
            string(APPEND entries "00")
        endforeach()
        math(EXPR offset "${offset} + ${length}")
    endforeach()

    _quarry_le_hex(hex ${block_count} 4)
    if(block_count GREATER 0)
        math(EXPR last "${block_count} - 1")
        foreach(i RANGE 0 ${last})
            list(GET lows ${i} low)
            list(GET highs ${i} high)
            list(GET offsets ${i} block_offset)
            _quarry_le_hex(low_hex ${low} 4)
            _quarry_le_hex(high_hex ${high} 4)
            _quarry_le_hex(offset_hex ${block_offset} 4)
            string(APPEND hex "${low_hex}${high_hex}${offset_hex}")
        endforeach()
    endif()
    string(APPEND hex "${entries}")
    set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Hex digits as the body of a C array: "0x03, 0x00, ...", 16 a line.
function(_quarry_c_bytes out hex)
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    string(REGEX REPLACE "\n    $" "" bytes "${bytes}")
    set(${out} "    ${bytes}" PARENT_SCOPE)
endfunction()

# A resource name or type: an integer id (number or "#n"), or a string.
function(_quarry_resource_key out_is_id out_value key)
    if(key STREQUAL "RCDATA")
        set(key 10)
    endif()
    if(key MATCHES "^#?([0-9]+)$")
        set(${out_is_id} TRUE PARENT_SCOPE)
        set(${out_value} ${CMAKE_MATCH_1} PARENT_SCOPE)
    elseif(key MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        string(TOUPPER "${key}" key)
        set(${out_is_id} FALSE PARENT_SCOPE)
        set(${out_value} "${key}" PARENT_SCOPE)
    else()
        message(FATAL_ERROR "resource name or type '${key}': use a number or a plain identifier")
    endif()
endfunction()

# Records where the message-text source is and writes the resources at the end of
# the project's top-level directory, once everything has joined them.
# One entry of QUARRY_RESOURCE_FILES ("name|type|file") into name, type, file
# and their resource-script spellings name_value and type_value; the
# configuration depends on the file. A macro: it sets the caller's variables.
macro(_quarry_resource_entry entry_text)
    string(REPLACE "|" ";" _quarry_entry "${entry_text}")
    list(GET _quarry_entry 0 name)
    list(GET _quarry_entry 1 type)
    list(GET _quarry_entry 2 file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    _quarry_resource_key(name_is_id name_value ${name})
    _quarry_resource_key(type_is_id type_value ${type})
endmacro()

function(quarry_generate_resources resource_source_dir)
    set_property(GLOBAL PROPERTY QUARRY_MESSAGES_SOURCE ${resource_source_dir}/Messages.txt)
    get_property(scheduled GLOBAL PROPERTY QUARRY_RESOURCES_SCHEDULED)
    if(NOT scheduled)
        set_property(GLOBAL PROPERTY QUARRY_RESOURCES_SCHEDULED TRUE)
        cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _quarry_write_resources)
    endif()
endfunction()

function(_quarry_write_resources)
    get_property(out GLOBAL PROPERTY QUARRY_RESOURCE_DIR)
    file(MAKE_DIRECTORY ${out})
    get_property(messages GLOBAL PROPERTY QUARRY_MESSAGES_SOURCE)
    get_property(files GLOBAL PROPERTY QUARRY_RESOURCE_FILES)
    get_property(extra_rc GLOBAL PROPERTY QUARRY_EXTRA_RC)
    get_property(extra_posix GLOBAL PROPERTY QUARRY_EXTRA_POSIX_RESOURCES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${messages})

    _quarry_read_messages(${messages} codes msg_)
    _quarry_message_table_hex(table_hex codes msg_)

    if(WIN32)
        _quarry_windows_message_table(${out} codes msg_ "${table_hex}")
        set(rc "// Generated by cmake/QuarryResources.cmake. Do not edit.\n#include <windows.h>\n")
        string(APPEND rc "LANGUAGE 0x9, 0x1\n1 MESSAGETABLE \"MSG00409.bin\"\n")
        foreach(entry IN LISTS files)
            _quarry_resource_entry("${entry}")
            get_filename_component(file_name ${file} NAME)
            file(COPY_FILE ${file} ${out}/${file_name} ONLY_IF_DIFFERENT)
            string(APPEND rc "${name_value} ${type_value} \"${file_name}\"\n")
        endforeach()
        foreach(extra IN LISTS extra_rc)
            string(APPEND rc "${extra}\n")
        endforeach()
        # The build tracks the script, not the data files it names: the digest
        # makes the script change whenever the data does.
        set(data_digests "")
        file(GLOB data_files ${out}/*)
        list(SORT data_files)
        foreach(data_file IN LISTS data_files)
            if(NOT data_file MATCHES "\\.rc$")
                file(SHA256 ${data_file} digest)
                string(APPEND data_digests "${digest}")
            endif()
        endforeach()
        string(SHA256 data_digest "${data_digests}")
        string(APPEND rc "// data ${data_digest}\n")
        _quarry_write_if_different(${out}/Quarry.rc "${rc}")
    else()
        _quarry_c_bytes(table_bytes "${table_hex}")
        set(cpp "// Generated from Source/Resources by cmake/QuarryResources.cmake. Do not edit.\n")
        string(APPEND cpp "#include \"Posix/Resources.h\"\n\nnamespace {\n\n")
        string(APPEND cpp "// The message table (RT_MESSAGETABLE, id 1), laid out as on Windows.\n")
        string(APPEND cpp "alignas(4) const unsigned char kMessageTable[] = {\n${table_bytes}\n};\n\n")
        set(rows "    {nullptr, 11, nullptr, 1, kMessageTable, sizeof kMessageTable},\n")
        set(index 0)
        foreach(entry IN LISTS files)
            _quarry_resource_entry("${entry}")
            file(READ ${file} data_hex HEX)
            _quarry_c_bytes(data_bytes "${data_hex}")
            string(APPEND cpp "// ${name} (type ${type}) from ${file}\n")
            string(APPEND cpp "alignas(4) const unsigned char kResource${index}[] = {\n${data_bytes}\n};\n\n")
            if(name_is_id)
                set(name_fields "nullptr, ${name_value}")
            else()
                set(name_fields "\"${name_value}\", 0")
            endif()
            if(type_is_id)
                set(type_fields "nullptr, ${type_value}")
            else()
                set(type_fields "\"${type_value}\", 0")
            endif()
            string(APPEND rows "    {${type_fields}, ${name_fields}, kResource${index}, sizeof kResource${index}},\n")
            math(EXPR index "${index} + 1")
        endforeach()
        string(APPEND cpp "const PosixResource kResources[] = {\n${rows}};\n\n")
        string(APPEND cpp "PosixResourceList g_resources = {kResources, sizeof kResources / sizeof kResources[0], nullptr};\n")
        string(APPEND cpp "[[maybe_unused]] const bool g_registered = PosixRegisterResources(&g_resources);\n\n")
        foreach(extra IN LISTS extra_posix)
            string(APPEND cpp "${extra}\n")
        endforeach()
        string(APPEND cpp "}  // namespace\n")
        _quarry_write_if_different(${out}/QuarryResources.cpp "${cpp}")
    endif()
endfunction()

# Windows: the message compiler makes MSG00409.bin from a .mc file (with CR LF
# line ends, so that every text is stored with its CR LF). Its output must equal
# the table laid out above byte for byte: the same blocks and entries on both
# targets.
function(_quarry_windows_message_table out codes_var texts_prefix expected_hex)
    set(work ${CMAKE_BINARY_DIR}/CMakeFiles/quarry-resources.windmc)
    file(MAKE_DIRECTORY ${work})
    set(mc "MessageIdTypedef=DWORD\r\n")
    string(APPEND mc "SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)\r\n")
    set(facilities "")
    foreach(code IN LISTS ${codes_var})
        math(EXPR facility "(${code} >> 16) & 0xFFF" OUTPUT_FORMAT HEXADECIMAL)
        list(APPEND facilities ${facility})
    endforeach()
    list(REMOVE_DUPLICATES facilities)
    string(APPEND mc "FacilityNames=(")
    foreach(facility IN LISTS facilities)
        string(APPEND mc "F${facility}=${facility} ")
    endforeach()
    string(APPEND mc ")\r\nLanguageNames=(English=0x409:MSG00409)\r\n\r\n")
    set(sevnames Success Informational Warning Error)
    foreach(code IN LISTS ${codes_var})
        math(EXPR severity "(${code} >> 30) & 3")
        math(EXPR facility "(${code} >> 16) & 0xFFF" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR id "${code} & 0xFFFF" OUTPUT_FORMAT HEXADECIMAL)
        list(GET sevnames ${severity} sevname)
        string(APPEND mc "MessageId=${id}\r\nSeverity=${sevname}\r\nFacility=F${facility}\r\n")
        string(APPEND mc "Language=English\r\n${${texts_prefix}${code}}\r\n.\r\n\r\n")
    endforeach()
    file(WRITE ${work}/Messages.mc "${mc}")
    if(NOT QUARRY_WINDMC)
        set(QUARRY_WINDMC i686-w64-mingw32-windmc)
    endif()
    execute_process(COMMAND ${QUARRY_WINDMC} -A -h ${work} -r ${work} ${work}/Messages.mc
                    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "windmc failed on ${work}/Messages.mc:\n${log}")
    endif()
    file(READ ${work}/MSG00409.bin windmc_hex HEX)
    if(NOT windmc_hex STREQUAL expected_hex)
        message(FATAL_ERROR "windmc's message table (${work}/MSG00409.bin) differs from the expected layout")
    endif()
    file(COPY_FILE ${work}/MSG00409.bin ${out}/MSG00409.bin ONLY_IF_DIFFERENT)
endfunction()

# A target's own string table, from a file of rows "<id> <text>" (id decimal or
# 0x hex; the text is a C string body: \n, \t, \\ and \" as in C). On Windows a
# STRINGTABLE script, on POSIX a unit that registers the same strings.
function(_quarry_string_table target source)
    get_filename_component(source "${source}" ABSOLUTE)
    _quarry_read_rows(${source} string "0[xX][0-9A-Fa-f]+|[0-9]+" rows text_)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/quarry-strings)
    file(MAKE_DIRECTORY ${dir})
    if(WIN32)
        set(rc "// Generated by cmake/QuarryResources.cmake from ${source}. Do not edit.\n")
        string(APPEND rc "LANGUAGE 0x9, 0x1\nSTRINGTABLE\nBEGIN\n")
        foreach(id IN LISTS rows)
            string(APPEND rc "    ${id} \"${text_${id}}\"\n")
        endforeach()
        string(APPEND rc "END\n")
        _quarry_write_if_different(${dir}/${target}-strings.rc "${rc}")
        target_sources(${target} PRIVATE ${dir}/${target}-strings.rc)
    else()
        set(cpp "// Generated by cmake/QuarryResources.cmake from ${source}. Do not edit.\n")
        string(APPEND cpp "#include \"Posix/Resources.h\"\n\nnamespace {\n\nconst PosixString kStrings[] = {\n")
        foreach(id IN LISTS rows)
            string(APPEND cpp "    {${id}u, \"${text_${id}}\"},\n")
        endforeach()
        string(APPEND cpp "};\n\n[[maybe_unused]] const bool g_registered = PosixRegisterStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);\n\n}  // namespace\n")
        _quarry_write_if_different(${dir}/${target}-strings.cpp "${cpp}")
        target_sources(${target} PRIVATE ${dir}/${target}-strings.cpp)
    endif()
endfunction()

# The public-key resource "CORVANEKEY": quarry_add_public_key(<target>), and the
# QUARRY_PUBLIC_KEY setting (cmake/QuarryKeys.cmake, installed beside this file).
include(${CMAKE_CURRENT_LIST_DIR}/QuarryKeys.cmake)
