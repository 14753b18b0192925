# Installed copy: headers, the static libraries, the kxa command and a package
# configuration so an outside project can find_package(Quarry), link
# Quarry::quarry and run Quarry::kxa. GNUInstallDirs is included by the top
# level before any target: the targets' install include paths are made of its
# names, and on a first configure they would otherwise be empty.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers only: Quarry.h, and the platform seam for programs that
# call the platform beside it (Platform/include: Platform.h and, on POSIX, the
# layer's Win32 subset and Resources.h, which the resource unit that
# quarry_add_resources generates includes). The layer's private headers and
# test seams stay in the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/Source/include/Quarry.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarry)
install(FILES ${PROJECT_SOURCE_DIR}/Platform/include/Platform.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarry/Platform)
if(NOT WIN32)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/include/Posix/
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarry/Platform/Posix)
endif()
install(TARGETS quarry quarry_platform EXPORT QuarryTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarry)
# Link options alone (the static run-time on Windows), which quarry brings.
install(TARGETS quarry_static_runtime EXPORT QuarryTargets)
if(TARGET kxa)
    install(TARGETS kxa EXPORT QuarryTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT QuarryTargets NAMESPACE Quarry:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quarry)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/QuarryResources.cmake ${PROJECT_SOURCE_DIR}/cmake/QuarryKeys.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quarry)
install(DIRECTORY ${QUARRY_RESOURCE_DIR}/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quarry/resources)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuarryConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuarryConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quarry)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarryConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarryConfig.cmake ${PROJECT_BINARY_DIR}/QuarryConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quarry)
