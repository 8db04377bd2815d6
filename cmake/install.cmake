# What `cmake --install` puts in place: the client library's headers and static libraries, a CMake
# package (find_package(Lumora): Lumora::client and, where the simulated system is built,
# Lumora::simulation), the tool, and the licence.
include(CMakePackageConfigHelpers)

set(LUMORA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lumora)
set(LUMORA_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/lumora)

set(LUMORA_HEADERS cameras.h capture.h descriptors.h device.h firmware.h image_file.h intel_hex.h iso.h names.h
  transport.h)
if(LUMORA_WINDOWS)
  list(APPEND LUMORA_HEADERS windows_transport.h)
  set(LUMORA_LIBRARIES lumora_client)
  set(LUMORA_DEPENDENCIES "")
else()
  list(APPEND LUMORA_HEADERS platform_transport.h simulation.h verdict.h)
  set(LUMORA_LIBRARIES lumora_client lumora_sim lumora_driver lumora_platform)
  set(LUMORA_DEPENDENCIES "find_dependency(PNG)\nfind_dependency(Threads)")
  # The driver and the platform find their headers in the source tree, which an install does not have;
  # their users outside it include only the client's headers.
  set_target_properties(lumora_driver lumora_platform PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  set_target_properties(lumora_driver PROPERTIES EXPORT_NAME driver)
  set_target_properties(lumora_platform PROPERTIES EXPORT_NAME platform)
  install(FILES platform/user/user.h DESTINATION ${LUMORA_HEADER_DIR}/platform/user)
endif()
list(TRANSFORM LUMORA_HEADERS PREPEND client/)
install(FILES ${LUMORA_HEADERS} DESTINATION ${LUMORA_HEADER_DIR}/client)
install(FILES driver/lumora_ioctl.h DESTINATION ${LUMORA_HEADER_DIR}/driver)
install(TARGETS ${LUMORA_LIBRARIES} EXPORT LumoraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT LumoraTargets NAMESPACE Lumora:: DESTINATION ${LUMORA_PACKAGE_DIR})
configure_package_config_file(cmake/LumoraConfig.cmake.in ${CMAKE_BINARY_DIR}/LumoraConfig.cmake
  INSTALL_DESTINATION ${LUMORA_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/LumoraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/LumoraConfig.cmake ${CMAKE_BINARY_DIR}/LumoraConfigVersion.cmake
  DESTINATION ${LUMORA_PACKAGE_DIR})
