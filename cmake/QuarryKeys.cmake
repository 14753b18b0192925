# The public key that archive signatures are checked against: the resource
# "CORVANEKEY" of type 256 in the program's own module, holding a CryptoAPI
# PUBLICKEYBLOB:
#   BLOBHEADER  u8 bType = 6 (PUBLICKEYBLOB), u8 bVersion = 2, u16 reserved,
#               u32 aiKeyAlg = 0x2400 (CALG_RSA_SIGN; 0xA400, CALG_RSA_KEYX,
#               is taken too)
#   RSAPUBKEY   u32 magic "RSA1", u32 bitlen, u32 public exponent
#   modulus     bitlen / 8 bytes, least significant byte first
# 84 bytes for a 512-bit key. Any size from 384 to 16384 bits in steps of 8 is
# taken, the range the Windows providers verify with.
#
# The key is a setting, never a constant of the sources:
#
#   QUARRY_PUBLIC_KEY (cache variable, a file path)
#       The PUBLICKEYBLOB file of the key the shipped archives are signed with
#       (made by `kxa keygen`, or exported from CryptoAPI). Empty (the default):
#       one development key pair serves every build tree of the checkout, made
#       at the first configure of any of them in QUARRY_DEV_KEY_DIR, dev.pem
#       (private) and dev.blob (public), and its public half is used; so an
#       archive signed for the native build verifies in the win32 one. It stays
#       there across re-configures and new build trees; delete the directory for
#       a new pair. Archives for a development build are signed with
#       `kxa sign ARCHIVE --key <checkout>/.quarry-keys/dev.pem`.
#       No private key is ever built into a program, and none is committed: the
#       directory is ignored by git.
#
#   QUARRY_DEV_KEY_DIR (cache variable, a directory)
#       Where the development pair lives: <checkout>/.quarry-keys by default;
#       for a project using an installed copy, <build>/quarry-keys.
#
#   quarry_add_public_key(<target> [KEY <blob file>] [NAME <resource name>])
#       Gives an executable (one that links quarry) its key resource: KEY
#       defaults to QUARRY_PUBLIC_KEY (or the development key), NAME to
#       CORVANEKEY. On Windows a resource script compiled by windres, on POSIX a
#       unit that registers the same bytes with the platform layer
#       (Platform/include/Posix/Resources.h). The blob is checked at configure time.
#
#   quarry_generate_key_pair(<prefix> [BITS <n>])
#       Makes <prefix>.pem (the private key, PKCS #8 PEM, mode 0600) and
#       <prefix>.blob (its PUBLICKEYBLOB) with the openssl command, unless both
#       exist already. BITS defaults to 2048. For development keys and test keys;
#       a studio makes its key pair with `kxa keygen` on a machine it trusts.
include_guard(GLOBAL)

set(QUARRY_PUBLIC_KEY "" CACHE FILEPATH
    "PUBLICKEYBLOB file of the archive-signing key (resource CORVANEKEY); empty: a development key made in the build tree")

# In a checkout the pair sits beside the sources, for every build tree; an
# installed copy (no sources here) keeps it in the using project's build tree.
get_filename_component(_quarry_checkout "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
if(EXISTS "${_quarry_checkout}/Source/include/Quarry.h")
    set(_quarry_dev_key_dir "${_quarry_checkout}/.quarry-keys")
else()
    set(_quarry_dev_key_dir "${CMAKE_BINARY_DIR}/quarry-keys")
endif()
set(QUARRY_DEV_KEY_DIR "${_quarry_dev_key_dir}" CACHE PATH
    "Directory of the development signing key pair shared by the build trees of this checkout")

function(_quarry_openssl out)
    find_program(QUARRY_OPENSSL_EXECUTABLE openssl)
    if(NOT QUARRY_OPENSSL_EXECUTABLE)
        message(FATAL_ERROR "the openssl command is needed to make a development key (Debian: openssl), "
                            "or name a key with -DQUARRY_PUBLIC_KEY=<PUBLICKEYBLOB file>")
    endif()
    set(${out} ${QUARRY_OPENSSL_EXECUTABLE} PARENT_SCOPE)
endfunction()

# Hex digits as base64, the one form in which CMake can hand binary bytes to a
# program (openssl base64 -d) to be written out.
function(_quarry_hex_to_base64 out hex)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" digits)
    math(EXPR bytes "${digits} / 2")
    set(text "")
    set(i 0)
    while(i LESS bytes)
        set(value 0)
        foreach(k 0 1 2)
            math(EXPR at "${i} + ${k}")
            set(byte 0)
            if(at LESS bytes)
                math(EXPR pos "${at} * 2")
                string(SUBSTRING "${hex}" ${pos} 2 pair)
                math(EXPR byte "0x${pair}")
            endif()
            math(EXPR value "(${value} << 8) | ${byte}")
        endforeach()
        math(EXPR left "${bytes} - ${i}")
        foreach(k 0 1 2 3)
            if(k GREATER left)
                string(APPEND text "=")
            else()
                math(EXPR index "(${value} >> (18 - 6 * ${k})) & 63")
                string(SUBSTRING "${alphabet}" ${index} 1 c)
                string(APPEND text "${c}")
            endif()
        endforeach()
        math(EXPR i "${i} + 3")
    endwhile()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the bytes given as hex digits to path.
function(_quarry_write_hex_file path hex)
    _quarry_openssl(openssl)
    _quarry_hex_to_base64(text "${hex}")
    file(WRITE ${path}.b64 "${text}")
    execute_process(COMMAND ${openssl} base64 -d -A -in ${path}.b64 -out ${path}
                    RESULT_VARIABLE rc ERROR_VARIABLE log)
    file(REMOVE ${path}.b64)
    file(SIZE ${path} size)
    string(LENGTH "${hex}" digits)
    math(EXPR expected "${digits} / 2")
    if(NOT rc EQUAL 0 OR NOT size EQUAL expected)
        message(FATAL_ERROR "could not write ${path}: ${log}")
    endif()
endfunction()

# Byte i (hex digits) of a hex string as a number.
function(_quarry_hex_byte out hex index)
    math(EXPR pos "${index} * 2")
    string(SUBSTRING "${hex}" ${pos} 2 pair)
    math(EXPR value "0x${pair}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# The little-endian u32 at byte `index`.
function(_quarry_hex_u32 out hex index)
    set(value 0)
    foreach(k 3 2 1 0)
        math(EXPR at "${index} + ${k}")
        _quarry_hex_byte(byte "${hex}" ${at})
        math(EXPR value "(${value} << 8) | ${byte}")
    endforeach()
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# Stops the configuration unless file is a usable PUBLICKEYBLOB.
function(_quarry_check_public_key file)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "public key ${file} does not exist")
    endif()
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    set(problem "")
    # A private key given by mistake (the PEM file kxa keygen writes first, or
    # a PRIVATEKEYBLOB or PVK file) is named as such, with the file to give.
    string(SUBSTRING "${hex}" 0 20 head)
    set(private "")
    if(head STREQUAL "2d2d2d2d2d424547494e")  # "-----BEGIN"
        file(STRINGS "${file}" pem LIMIT_COUNT 1)
        if(pem MATCHES "PRIVATE KEY")
            set(private "a private key (PEM)")
        else()
            set(problem "a PEM file, where a PUBLICKEYBLOB is needed (kxa keygen writes one beside the private key)")
        endif()
    elseif(size GREATER_EQUAL 4 AND head MATCHES "^07")
        set(private "a private key (PRIVATEKEYBLOB)")
    elseif(head MATCHES "^1ef1b5b0")
        set(private "a private key (PVK)")
    endif()
    if(private)
        message(FATAL_ERROR "public key ${file} is ${private}, which must never go into a build: give the public "
                            "key blob made with it instead (kxa keygen PRIVATE.pem PUBLIC.blob wrote it as PUBLIC.blob)")
    endif()
    if(problem)
    elseif(size LESS 20)
        set(problem "shorter than a PUBLICKEYBLOB header")
    else()
        _quarry_hex_byte(type "${hex}" 0)
        _quarry_hex_byte(version "${hex}" 1)
        _quarry_hex_u32(algorithm "${hex}" 4)
        _quarry_hex_u32(magic "${hex}" 8)
        _quarry_hex_u32(bits "${hex}" 12)
        math(EXPR remainder "${bits} % 8")
        math(EXPR expected "20 + ${bits} / 8")
        if(NOT type EQUAL 6 OR NOT version EQUAL 2)
            set(problem "not a version 2 PUBLICKEYBLOB")
        elseif(NOT algorithm EQUAL 9216 AND NOT algorithm EQUAL 41984)
            set(problem "not an RSA key (aiKeyAlg ${algorithm})")
        elseif(NOT magic EQUAL 826364754)
            set(problem "no RSA1 magic")
        elseif(bits LESS 384 OR bits GREATER 16384 OR NOT remainder EQUAL 0)
            set(problem "modulus of ${bits} bits (384 to 16384, in steps of 8)")
        elseif(NOT size EQUAL expected)
            set(problem "${size} bytes where a ${bits}-bit key takes ${expected}")
        endif()
    endif()
    if(problem)
        message(FATAL_ERROR "public key ${file} is unusable: ${problem}")
    endif()
endfunction()

function(quarry_generate_key_pair prefix)
    cmake_parse_arguments(ARG "" "BITS" "" ${ARGN})
    if(NOT ARG_BITS)
        set(ARG_BITS 2048)
    endif()
    if(EXISTS ${prefix}.pem AND EXISTS ${prefix}.blob)
        return()
    endif()
    _quarry_openssl(openssl)
    get_filename_component(dir ${prefix} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    # Build trees configured at the same time must agree on one pair: the
    # second waits, then finds the pair the first made.
    file(LOCK ${prefix}.lock GUARD FUNCTION TIMEOUT 600)
    if(EXISTS ${prefix}.pem AND EXISTS ${prefix}.blob)
        return()
    endif()
    # Made under temporary names and renamed at the end, so that an interrupted
    # configure leaves no half pair behind.
    set(work ${prefix}.new)
    file(REMOVE ${work}.pem ${work}.msblob ${work}.blob)
    file(TOUCH ${work}.pem)
    file(CHMOD ${work}.pem PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(COMMAND ${openssl} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${ARG_BITS} -out ${work}.pem
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE log)
    if(rc EQUAL 0)
        execute_process(COMMAND ${openssl} rsa -in ${work}.pem -pubout -outform MSBLOB -out ${work}.msblob
                        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE log)
    endif()
    if(NOT rc EQUAL 0)
        file(REMOVE ${work}.pem ${work}.msblob)
        message(FATAL_ERROR "openssl could not make the key pair ${prefix}: ${log}")
    endif()
    # openssl marks the blob as a key-exchange key; the format names it a
    # signature key (CALG_RSA_SIGN, 0x2400): bytes 4 to 7.
    file(READ ${work}.msblob hex HEX)
    string(SUBSTRING "${hex}" 0 8 head)
    string(SUBSTRING "${hex}" 16 -1 tail)
    _quarry_write_hex_file(${work}.blob "${head}00240000${tail}")
    file(REMOVE ${work}.msblob)
    _quarry_check_public_key(${work}.blob)
    file(RENAME ${work}.blob ${prefix}.blob)
    file(RENAME ${work}.pem ${prefix}.pem)
endfunction()

# The blob that programs get when no KEY is named.
function(_quarry_default_public_key out)
    if(QUARRY_PUBLIC_KEY)
        get_filename_component(key "${QUARRY_PUBLIC_KEY}" ABSOLUTE)
    else()
        set(prefix ${QUARRY_DEV_KEY_DIR}/dev)
        if(NOT EXISTS ${prefix}.blob OR NOT EXISTS ${prefix}.pem)
            quarry_generate_key_pair(${prefix})
            message(STATUS "Quarry: development signing key made: ${prefix}.pem, ${prefix}.blob")
        endif()
        set(key ${prefix}.blob)
        set_property(GLOBAL PROPERTY QUARRY_DEV_PRIVATE_KEY ${prefix}.pem)
    endif()
    set(${out} ${key} PARENT_SCOPE)
endfunction()

# The resource itself, from any file (tests use it for broken keys too).
function(_quarry_key_resource target name file)
    string(TOUPPER "${name}" name)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/quarry-key-resources)
    file(MAKE_DIRECTORY ${dir})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(SHA256 digest "${hex}")
    if(WIN32)
        # The build tracks the script, not the file it names: the digest makes
        # the script change whenever the key does.
        file(COPY_FILE ${file} ${dir}/${target}-${name}.blob ONLY_IF_DIFFERENT)
        set(rc "// Generated by cmake/QuarryKeys.cmake from ${file}. Do not edit.\n// data ${digest}\n")
        string(APPEND rc "LANGUAGE 0, 0\n${name} 256 \"${dir}/${target}-${name}.blob\"\n")
        set(source ${dir}/${target}-${name}.rc)
        set(content "${rc}")
    else()
        _quarry_c_bytes(bytes "${hex}")
        set(cpp "// Generated by cmake/QuarryKeys.cmake from ${file}. Do not edit.\n")
        string(APPEND cpp "#include \"Posix/Resources.h\"\n\nnamespace {\n\n")
        string(APPEND cpp "alignas(4) const unsigned char kKey[] = {\n${bytes}\n};\n\n")
        string(APPEND cpp "const PosixResource kKeyResource[] = {{nullptr, 256, \"${name}\", 0, kKey, sizeof kKey}};\n")
        string(APPEND cpp "PosixResourceList g_keyList = {kKeyResource, 1, nullptr};\n")
        string(APPEND cpp "[[maybe_unused]] const bool g_registered = PosixRegisterResources(&g_keyList);\n\n")
        string(APPEND cpp "}  // namespace\n")
        set(source ${dir}/${target}-${name}.cpp)
        set(content "${cpp}")
    endif()
    file(WRITE ${source}.draft "${content}")
    file(COPY_FILE ${source}.draft ${source} ONLY_IF_DIFFERENT)
    file(REMOVE ${source}.draft)
    target_sources(${target} PRIVATE ${source})
endfunction()

function(quarry_add_public_key target)
    cmake_parse_arguments(ARG "" "KEY;NAME" "" ${ARGN})
    if(NOT ARG_NAME)
        set(ARG_NAME CORVANEKEY)
    endif()
    if(ARG_KEY)
        get_filename_component(key "${ARG_KEY}" ABSOLUTE)
    else()
        _quarry_default_public_key(key)
    endif()
    _quarry_check_public_key(${key})
    _quarry_key_resource(${target} ${ARG_NAME} ${key})
endfunction()
