# cmake -DSOURCE=<checkout> -DWORK=<scratch dir> -P PublicKeyRefusals.cmake
# A private key named as QUARRY_PUBLIC_KEY is refused with a sentence that
# says it is a private key and which file to give; a public PEM file is told
# apart from it. Each key is checked by a child cmake, as a configure would.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/check.cmake
     "include(${SOURCE}/cmake/QuarryKeys.cmake)\n_quarry_check_public_key(\${KEY})\n")
file(WRITE ${WORK}/studio.pem "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n")
file(WRITE ${WORK}/public.pem "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\n-----END PUBLIC KEY-----\n")
set(cases
    "studio.pem|is a private key (PEM), which must never go into a build: give the public key blob"
    "public.pem|a PEM file, where a PUBLICKEYBLOB is needed")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 key)
    list(GET parts 1 says)
    execute_process(COMMAND ${CMAKE_COMMAND} -DKEY=${WORK}/${key} -P ${WORK}/check.cmake
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
    string(FIND "${err}" "${says}" at)
    if(rc EQUAL 0 OR at LESS 0)
        message(FATAL_ERROR "${key}: expected a refusal saying \"${says}\", got (${rc}): ${err}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
