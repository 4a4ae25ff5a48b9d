# Read by CPack before it makes the packages (CPACK_PROJECT_CONFIG_FILE):
# the version of the build it packages, which every build writes again
# (cmake/Version.cmake), so that a commit made since the last configure
# still gives the packages the version their programs report.
file(STRINGS "${CPACK_ORVANE_VERSION_FILE}" orvane_version_lines REGEX "^ORVANE_(DEBIAN_)?VERSION=")
foreach(line IN LISTS orvane_version_lines)
  if(line MATCHES "^ORVANE_VERSION=(.+)$")
    set(CPACK_ORVANE_VERSION "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ORVANE_DEBIAN_VERSION=(.+)$")
    set(CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(CPACK_ORVANE_VERSION STREQUAL "" OR CPACK_PACKAGE_VERSION STREQUAL "")
  message(FATAL_ERROR "no version in ${CPACK_ORVANE_VERSION_FILE}: build the programs before packaging them")
endif()
