# cmake -DSOURCE=<checkout> -DWORK=<scratch dir> -P ReadRows.cmake
# The rows that are read, and the rows that stop the configuration. Each
# refused source is read in a child process of its own (-DREFUSED=<file>),
# since a refusal ends the process that reads it.
cmake_minimum_required(VERSION 3.25)
set(QUARRY_RESOURCE_DIR "${WORK}/resources")
include(${SOURCE}/cmake/QuarryResources.cmake)

if(DEFINED REFUSED)
    if(KIND STREQUAL "message")
        _quarry_read_messages(${REFUSED} codes msg_)
    else()
        _quarry_read_rows(${REFUSED} string "0[xX][0-9A-Fa-f]+|[0-9]+" ids text_)
    endif()
    return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(expect what actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        message(FATAL_ERROR "${what}: got '${actual}', expected '${expected}'")
    endif()
endfunction()

# Messages: comments and blank lines skipped, codes sorted and spelled alike
# whatever their case and leading zeros, texts without their trailing blanks.
file(WRITE ${WORK}/Messages.txt "# comment\n\n0x85100002 Second text.  \n  \n0X08510000a\tTenth text.\n0x85100001 First text.\n")
_quarry_read_messages(${WORK}/Messages.txt codes msg_)
expect("message codes" "${codes}" "0x85100001;0x85100002;0x8510000A")
expect("first text" "${msg_0x85100001}" "First text.")
expect("trailing blanks" "${msg_0x85100002}" "Second text.")
expect("tab after the code" "${msg_0x8510000A}" "Tenth text.")

# Strings: ids decimal or hex, in the order of the file; a text is kept as
# given, blanks and C escapes included.
file(WRITE ${WORK}/Strings.txt "# comment\n12 twelve \n0x10\tsixteen\\n\n3 \n")
_quarry_read_rows(${WORK}/Strings.txt string "0[xX][0-9A-Fa-f]+|[0-9]+" ids text_)
expect("string ids" "${ids}" "12;16;3")
expect("text with a trailing blank" "${text_12}" "twelve ")
expect("hex id" "${text_16}" "sixteen\\n")
expect("empty text" "${text_3}" "")

# Refused: <kind>|<file content>|<words of the message>.
set(refusals
    "message|0x85100001 One.\n0x085100001 Again.\n|appears twice"
    "message|0x85100001\n|bad message row"
    "message|0x85100001    \n|bad message row"
    "message|85100001 Decimal.\n|bad message row"
    "message|0xE5100001 Customer bit.\n|customer or reserved bit"
    "string|5 five\n0x5 five again\n|appears twice"
    "string|five 5\n|bad string row")
set(index 0)
foreach(refusal IN LISTS refusals)
    string(REPLACE "|" ";" fields "${refusal}")
    list(GET fields 0 kind)
    list(GET fields 1 content)
    list(GET fields 2 words)
    string(REPLACE "\\n" "\n" content "${content}")
    set(file ${WORK}/refused-${index}.txt)
    file(WRITE ${file} "${content}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DWORK=${WORK} -DKIND=${kind} -DREFUSED=${file}
                            -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
        message(FATAL_ERROR "refused-${index} (${kind}) was read: ${content}")
    endif()
    # CMake wraps its messages: compare with the blanks run together.
    string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
    if(NOT out MATCHES "${words}")
        message(FATAL_ERROR "refused-${index} (${kind}) stopped without '${words}':\n${out}")
    endif()
    math(EXPR index "${index} + 1")
endforeach()
file(REMOVE_RECURSE ${WORK})
