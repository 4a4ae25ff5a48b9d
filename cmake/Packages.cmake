# Debian packages of the static programs, made from the static build (a
# static program needs no other package): `cmake --workflow --preset
# packages` configures, builds and packages. The packages land in
# build/static/packages, and the plugins' SHA-256 digests, as
# `bao plugin register` wants them, are printed at the end.

set(ORVANE_PACKAGE_MAINTAINER "Orvane maintainers <maintainers@orvane.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
# OpenBao pins a plugin by its digest, so a package upgrade must never
# replace the file a catalog entry names. A plugin package therefore
# installs its program outside OpenBao's plugin directory (ORVANE_PLUGIN_SOURCE_DIR,
# owned by the package and replaced by each upgrade) and its postinst copies
# it into the plugin directory under a versioned name, NAME-vX.Y.Z, which
# no later version touches: after an upgrade the old version's file is
# still there for its catalog entry and for a rollback. Only a purge
# removes the copies.
set(ORVANE_OPENBAO_PLUGIN_DIR lib/openbao/plugins)
set(ORVANE_PLUGIN_SOURCE_DIR lib/orvane/plugins)

# The packaged example configuration names this path as nodeBinaryPath, so
# that the units made from it run the packaged program.
install(TARGETS orvane-node RUNTIME DESTINATION bin COMPONENT node)
install(FILES ${PROJECT_SOURCE_DIR}/docs/orvane-node.md DESTINATION share/doc/orvane-node COMPONENT node)
install(FILES ${PROJECT_SOURCE_DIR}/examples/join.json DESTINATION share/doc/orvane-node/examples COMPONENT node)
# The guest's half of the sshsig sign-in runs on the guest, beside the node
# agent, not on the OpenBao server.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/guest-sign-in.sh
  DESTINATION share/doc/orvane-node/examples COMPONENT node)

install(TARGETS sshsig-auth-plugin RUNTIME DESTINATION ${ORVANE_PLUGIN_SOURCE_DIR} COMPONENT sshsig)
install(FILES ${PROJECT_SOURCE_DIR}/docs/sshsig-auth-plugin.md
  DESTINATION share/doc/orvane-sshsig-auth-plugin COMPONENT sshsig)

install(TARGETS atproto-auth-plugin RUNTIME DESTINATION ${ORVANE_PLUGIN_SOURCE_DIR} COMPONENT atproto)
install(FILES ${PROJECT_SOURCE_DIR}/docs/atproto-auth-plugin.md
  DESTINATION share/doc/orvane-atproto-auth-plugin COMPONENT atproto)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/atproto-authorize.sh
  DESTINATION share/doc/orvane-atproto-auth-plugin/examples COMPONENT atproto)

# What Debian wants of every package: copyright (the Apache License 2.0 of
# LICENSE, and the libraries a static program carries), a changelog with
# the package's version, the lintian overrides a static build makes
# unavoidable, and orvane-node's manual page (cmake/DebianFiles.cmake).
find_program(ORVANE_GZIP gzip REQUIRED)
set(ORVANE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
foreach(component_package IN ITEMS node:orvane-node sshsig:orvane-sshsig-auth-plugin
                                    atproto:orvane-atproto-auth-plugin)
  string(REPLACE ":" ";" pair "${component_package}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(manpage "")
  if(package STREQUAL "orvane-node")
    set(manpage ${PROJECT_SOURCE_DIR}/docs/orvane-node.1)
  endif()
  install(CODE "
    set(PACKAGE \"${package}\")
    set(DEBIAN_DIR \"${ORVANE_DEBIAN_DIR}\")
    set(VERSION_FILE \"${ORVANE_VERSION_FILE}\")
    set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(MAINTAINER \"${ORVANE_PACKAGE_MAINTAINER}\")
    set(GIT \"${GIT_EXECUTABLE}\")
    set(GZIP \"${ORVANE_GZIP}\")
    set(MANPAGE \"${manpage}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/DebianFiles.cmake\")"
    COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
# The Debian form of the programs' own version (cmake/Version.cmake), as the
# last build wrote it: v0.2.0+3.g1a2b3c4d5e6f is package version
# 0.2.0+3.g1a2b3c4d5e6f.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake)
set(CPACK_ORVANE_VERSION_FILE ${ORVANE_VERSION_FILE})
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Where the packages go. The arm64 build (static-arm64 preset) puts its
# packages beside the amd64 build's, so that one SHA256SUMS covers both.
set(ORVANE_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages CACHE PATH "Where CPack writes the Debian packages")
set(CPACK_PACKAGE_DIRECTORY ${ORVANE_PACKAGE_DIR})
# The Debian architecture of the programs, not of the machine that builds
# them (CPack's default).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  message(FATAL_ERROR "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL node sshsig atproto)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME orvane-node)
# The mesh daemon download is https, checked against the system's roots.
set(CPACK_DEBIAN_NODE_PACKAGE_RECOMMENDS ca-certificates)
# prerm stops and postrm disables and deletes the units that `orvane-node
# units install` wrote (dpkg does not know them); a purge also deletes the
# node's files.
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
  ${ORVANE_DEBIAN_DIR}/orvane-node/prerm ${ORVANE_DEBIAN_DIR}/orvane-node/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_NODE_DESCRIPTION "Orvane guest node agent
orvane-node runs inside a rented Linux VM: it fetches the node's join
secrets from OpenBao, installs and starts the node's systemd units and the
mesh daemon, and sets up the node's DNS link and masquerading. The example
configuration is in /usr/share/doc/orvane-node/examples/join.json.")

set(CPACK_DEBIAN_SSHSIG_PACKAGE_NAME orvane-sshsig-auth-plugin)
set(CPACK_COMPONENT_SSHSIG_DESCRIPTION "OpenBao auth plugin: sign-in with an SSH host key
sshsig-auth-plugin lets a guest sign in to OpenBao by signing a challenge
with its ed25519 SSH host key (ssh-keygen -Y sign). The plugin is installed
in /usr/${ORVANE_OPENBAO_PLUGIN_DIR} as sshsig-auth-plugin-VERSION, a file that
later versions of the package leave alone; register it with its SHA-256
digest and version.")

set(CPACK_DEBIAN_ATPROTO_PACKAGE_NAME orvane-atproto-auth-plugin)
# It reaches users' servers over https, checked against the system's roots.
set(CPACK_DEBIAN_ATPROTO_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_COMPONENT_ATPROTO_DESCRIPTION "OpenBao auth plugin: sign-in with an AT Protocol account
atproto-auth-plugin lets a user sign in to OpenBao with an AT Protocol
(Bluesky) account through OAuth at the account's own server, and hands the
application DPoP proofs for calls to that server. The plugin is installed
in /usr/${ORVANE_OPENBAO_PLUGIN_DIR} as atproto-auth-plugin-VERSION, a file that
later versions of the package leave alone; register it with its SHA-256
digest and version.")

# The maintainer scripts of the plugin packages: postinst puts the versioned
# copy in place (written beside it and renamed, never over a file of that
# name with other contents), postrm purge removes the copies.
foreach(component sshsig atproto)
  set(name ${component}-auth-plugin)
  string(TOUPPER ${component} upper)
  set(scripts ${PROJECT_BINARY_DIR}/deb/${component})
  file(CONFIGURE OUTPUT ${scripts}/postinst @ONLY CONTENT [=[#!/bin/sh
# Copies the packaged plugin into OpenBao's plugin directory as
# @name@-VERSION, the file that OpenBao's catalog entry of that version
# names: a later version of the package never replaces it.
set -e
if [ "$1" = configure ]; then
  program=/usr/@ORVANE_PLUGIN_SOURCE_DIR@/@name@
  dir=/usr/@ORVANE_OPENBAO_PLUGIN_DIR@
  version=$("$program" --version | cut -d' ' -f2)
  target=$dir/@name@-$version
  mkdir -p "$dir"
  if [ ! -e "$target" ]; then
    cp "$program" "$target.dpkg-tmp"
    chmod 0755 "$target.dpkg-tmp"
    mv "$target.dpkg-tmp" "$target"
  elif [ "$(sha256sum <"$program")" != "$(sha256sum <"$target")" ]; then
    echo "@name@: $target exists with other contents; it is kept, as OpenBao may pin it" >&2
  fi
fi
]=])
  file(CONFIGURE OUTPUT ${scripts}/postrm @ONLY CONTENT [=[#!/bin/sh
# A purge removes the versioned copies that postinst made; a removal keeps
# them for the catalog entries that may still name them.
set -e
if [ "$1" = purge ]; then
  rm -f /usr/@ORVANE_OPENBAO_PLUGIN_DIR@/@name@-v*
fi
]=])
  file(CHMOD ${scripts}/postinst ${scripts}/postrm
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${scripts}/postinst;${scripts}/postrm")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PrintPluginDigests.cmake
  ${PROJECT_SOURCE_DIR}/cmake/WriteSha256Sums.cmake)
set(CPACK_ORVANE_PLUGIN_DIR usr/${ORVANE_PLUGIN_SOURCE_DIR})
include(CPack)
