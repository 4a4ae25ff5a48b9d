# The version of every program and package, taken from git.
#
# The programs report a "v"-prefixed semantic version. OpenBao compares the
# version a plugin reports with the one it is registered with
# (`bao plugin register -version=...`), which it writes as "v" and the
# version's canonical form, so the text below is always canonical:
#
#   HEAD is the tag vX.Y.Z, no tracked file changed   vX.Y.Z
#   N commits after the newest tag vX.Y.Z             vX.Y.Z+N.g<first 12 hex digits of HEAD>
#   no tag                                            v<project version>+g<first 12 hex digits>
#   a tracked file changed                            the same, with .dirty at the end: vX.Y.Z+0.g<hex>.dirty
#   no git (a source tarball)                         v<project version>
#   configured with -DORVANE_VERSION=vX.Y.Z[...]      that text
#
# Commits since the tag go into the build metadata, which semantic versions
# leave out of ordering: a build of a commit after v0.2.0 is v0.2.0 and that
# commit, not a pre-release of a version nobody has chosen yet. Release tags
# are vMAJOR.MINOR.PATCH with an optional pre-release of letters, digits and
# dots (v0.3.0-rc.1) and no build metadata (OpenBao refuses a version whose
# metadata says "builtin"); a tag that looks like a release but is not
# written so stops the build. The tag wins over the project version.
#
# The Debian packages carry the same version without the "v" and with "~"
# for the pre-release's "-", so that dpkg orders 0.3.0~rc.1 before 0.3.0 and
# 0.2.0+3.g... after 0.2.0.
#
# The version is worked out again at every build (this file in script mode)
# but written only when its text changes: one small source in
# <build>/generated, compiled alone and linked into the programs, so that a
# new commit recompiles that one file and leaves every other object and
# compiler-cache entry as it was. Beside it, version.env holds
# ORVANE_VERSION and ORVANE_DEBIAN_VERSION for CPack and the tests.

# The grammar above: release tags, and the full text (-DORVANE_VERSION).
set(orvane_release_regex
  "^v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z]+(\\.[0-9A-Za-z]+)*)?$")
set(orvane_version_regex
  "^v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z]+(\\.[0-9A-Za-z]+)*)?(\\+[0-9A-Za-z]+(\\.[0-9A-Za-z]+)*)?$")

# Runs git in the checkout; sets ${out} to its output, or to "" and
# ${out}_FAILED to its error text.
function(orvane_git out git src)
  execute_process(COMMAND ${git} -C ${src} --no-optional-locks ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
    set(${out}_FAILED "" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
    set(${out}_FAILED "git ${ARGN}: ${err}" PARENT_SCOPE)
  endif()
endfunction()

# The version of the checkout at src (see the table at the top).
function(orvane_version out src project_version override git)
  if(NOT override STREQUAL "")
    if(NOT override MATCHES "${orvane_version_regex}" OR override MATCHES "[+.]builtin(\\.|$)")
      message(FATAL_ERROR "ORVANE_VERSION \"${override}\" is not a version vMAJOR.MINOR.PATCH"
        "[-PRERELEASE][+METADATA] (letters, digits and dots; no \"builtin\")")
    endif()
    set(${out} "${override}" PARENT_SCOPE)
    return()
  endif()
  set(plain "v${project_version}")
  set(${out} "${plain}" PARENT_SCOPE)
  if(NOT git)
    return()
  endif()

  # Only the checkout's own repository counts: a tarball unpacked inside
  # another repository is not that repository's commit.
  orvane_git(top ${git} ${src} rev-parse --show-toplevel)
  file(REAL_PATH "${src}" real_src)
  if(NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT top STREQUAL real_src)
    if(EXISTS ${src}/.git)
      message(WARNING "${src} has a .git, but ${top_FAILED}; its version is ${plain}")
    endif()
    return()
  endif()
  orvane_git(head ${git} ${src} rev-parse --short=12 HEAD)
  if(head STREQUAL "")
    message(WARNING "${head_FAILED}; the version is ${plain}")
    return()
  endif()

  set(base "${plain}")
  set(meta "g${head}")
  set(on_tag FALSE)
  orvane_git(described ${git} ${src} describe --tags --long --abbrev=12 --match "v[0-9]*.[0-9]*.[0-9]*" HEAD)
  if(described MATCHES "^(.+)-([0-9]+)-g[0-9a-f]+$")
    set(tag "${CMAKE_MATCH_1}")
    set(since "${CMAKE_MATCH_2}")
    if(NOT tag MATCHES "${orvane_release_regex}")
      message(FATAL_ERROR "the git tag ${tag} looks like a release but is not vMAJOR.MINOR.PATCH"
        "[-PRERELEASE] (letters, digits and dots): rename it, or configure with -DORVANE_VERSION=...")
    endif()
    set(base "${tag}")
    set(meta "${since}.g${head}")
    if(since EQUAL 0)
      set(on_tag TRUE)
    endif()
  endif()

  orvane_git(changes ${git} ${src} status --porcelain --untracked-files=no)
  if(changes_FAILED)
    message(WARNING "${changes_FAILED}; the version does not say whether files changed")
  elseif(NOT changes STREQUAL "")
    string(APPEND meta ".dirty")
  elseif(on_tag)
    set(meta "")
  endif()
  if(meta STREQUAL "")
    set(${out} "${base}" PARENT_SCOPE)
  else()
    set(${out} "${base}+${meta}" PARENT_SCOPE)
  endif()
endfunction()

# The Debian form of a version: no "v", and "~" before the pre-release.
function(orvane_debian_version out version)
  string(REGEX REPLACE "^v" "" debian "${version}")
  string(REPLACE "-" "~" debian "${debian}")
  set(${out} "${debian}" PARENT_SCOPE)
endfunction()

# Writes content to path unless path already holds it, so that nothing
# that depends on it is rebuilt for an unchanged text.
function(orvane_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path}.tmp "${content}")
  file(RENAME ${path}.tmp ${path})
endfunction()

function(orvane_write_version dir version)
  orvane_debian_version(debian "${version}")
  orvane_write_if_changed(${dir}/version.cc
"// Written by cmake/Version.cmake: this build's version.
#include \"orvane/version.h\"

namespace orvane {

const char kVersion[] = \"${version}\";

}  // namespace orvane
")
  orvane_write_if_changed(${dir}/version.env
    "ORVANE_VERSION=${version}\nORVANE_DEBIAN_VERSION=${debian}\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # At build time:
  #   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPROJECT_VERSION=...
  #         -DVERSION_OVERRIDE=... -DGIT=... -P Version.cmake
  orvane_version(version "${SOURCE_DIR}" "${PROJECT_VERSION}" "${VERSION_OVERRIDE}" "${GIT}")
  orvane_write_version("${OUTPUT_DIR}" "${version}")
  return()
endif()

# Included by the top-level CMakeLists.txt: the library orvane_version with
# the header orvane/version.h, rewritten by every build.
set(ORVANE_VERSION "" CACHE STRING
  "The version to report instead of the one git gives: vMAJOR.MINOR.PATCH[-PRERELEASE][+METADATA]")
find_package(Git QUIET)
set(orvane_version_dir ${PROJECT_BINARY_DIR}/generated)
# Where CPack and the tests read the version of the last build.
set(ORVANE_VERSION_FILE ${orvane_version_dir}/version.env)

file(MAKE_DIRECTORY ${orvane_version_dir}/orvane)
orvane_write_if_changed(${orvane_version_dir}/orvane/version.h
"// Written by cmake/Version.cmake: this build's version.
#pragma once

namespace orvane {

// A \"v\"-prefixed semantic version: v0.2.0, v0.2.0+3.g1a2b3c4d5e6f (see
// cmake/Version.cmake). The plugins report it to OpenBao, which compares it
// with the version they were registered with.
extern const char kVersion[];

}  // namespace orvane
")
orvane_version(orvane_configured_version "${PROJECT_SOURCE_DIR}" "${PROJECT_VERSION}"
  "${ORVANE_VERSION}" "${GIT_EXECUTABLE}")
orvane_write_version(${orvane_version_dir} "${orvane_configured_version}")
message(STATUS "Version: ${orvane_configured_version} (worked out again at every build)")

add_custom_target(orvane_version_text
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${orvane_version_dir}
    -DPROJECT_VERSION=${PROJECT_VERSION} -DVERSION_OVERRIDE=${ORVANE_VERSION}
    -DGIT=${GIT_EXECUTABLE} -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${orvane_version_dir}/version.cc ${ORVANE_VERSION_FILE}
  COMMENT "Checking the version against git"
  VERBATIM)
add_library(orvane_version STATIC ${orvane_version_dir}/version.cc)
add_dependencies(orvane_version orvane_version_text)
target_include_directories(orvane_version PUBLIC ${orvane_version_dir})
