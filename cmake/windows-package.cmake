# The Windows package, build/windows/package/: what one ships. The Wine test peer stays in bin/.
# The packaging script runs these from PATH; looked for here so a missing one stops the configure by name.
find_program(LUMORA_OPENSSL openssl REQUIRED)
find_program(LUMORA_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(LUMORA_PYTHON3 python3 REQUIRED)

set(LUMORA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(LUMORA_PACKAGE_FILES
  ${LUMORA_PACKAGE_DIR}/lumora.sys
  ${LUMORA_PACKAGE_DIR}/lumora.inf
  ${LUMORA_PACKAGE_DIR}/lumora.exe
  ${LUMORA_PACKAGE_DIR}/lumora-test.cer)
add_custom_command(OUTPUT ${LUMORA_PACKAGE_FILES}
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows-package.sh
    $<TARGET_FILE:lumora_sys> ${PROJECT_SOURCE_DIR}/driver/lumora.inf $<TARGET_FILE:lumora>
    ${CMAKE_BINARY_DIR}/signing ${LUMORA_PACKAGE_DIR}
  DEPENDS lumora_sys lumora $<TARGET_FILE:lumora_sys> $<TARGET_FILE:lumora>
    ${PROJECT_SOURCE_DIR}/driver/lumora.inf
    ${PROJECT_SOURCE_DIR}/cmake/windows-package.sh ${PROJECT_SOURCE_DIR}/cmake/pe_checksum.py
  COMMENT "Signing lumora.sys and making the package in ${LUMORA_PACKAGE_DIR}"
  VERBATIM)
add_custom_target(windows_package ALL DEPENDS ${LUMORA_PACKAGE_FILES})
