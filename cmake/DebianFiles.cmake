# Run at install time, once per Debian package (install(CODE) in
# cmake/Packages.cmake), so that the changelog carries the version of the
# build being packaged (the version is worked out again at every build):
# writes the files Debian wants of every package into the staging root:
#   share/doc/PACKAGE/copyright, share/doc/PACKAGE/changelog.gz and
#   share/lintian/overrides/PACKAGE, and with MANPAGE (a page of section
#   1) share/man/man1/NAME.1.gz.
# The changelog's date is the commit's, and gzip leaves out the name and the
# time, so that the same commit gives the same files.
#   PACKAGE, DEBIAN_DIR, VERSION_FILE, SOURCE_DIR, MAINTAINER, GIT, GZIP[, MANPAGE]
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(doc "${prefix}/share/doc/${PACKAGE}")

file(STRINGS "${VERSION_FILE}" lines REGEX "^ORVANE_(DEBIAN_)?VERSION=")
foreach(line IN LISTS lines)
  if(line MATCHES "^ORVANE_VERSION=(.+)$")
    set(version "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ORVANE_DEBIAN_VERSION=(.+)$")
    set(debian_version "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT debian_version)
  message(FATAL_ERROR "no version in ${VERSION_FILE}: build the programs before packaging them")
endif()

set(date "")
set(commit "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 "--format=%cD%n%H"
    OUTPUT_VARIABLE git_out RESULT_VARIABLE git_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_rc EQUAL 0 AND git_out MATCHES "^([^\n]+)\n([0-9a-f]+)$")
    set(date "${CMAKE_MATCH_1}")
    set(commit "\n    Commit ${CMAKE_MATCH_2}.")
  endif()
endif()
if(date STREQUAL "")
  # No git: the time SOURCE_DATE_EPOCH names, else the epoch, never the
  # build's own clock.
  set(epoch 0)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

file(MAKE_DIRECTORY "${doc}" "${prefix}/share/lintian/overrides")
file(COPY_FILE "${DEBIAN_DIR}/copyright" "${doc}/copyright")
file(COPY_FILE "${DEBIAN_DIR}/${PACKAGE}.lintian-overrides" "${prefix}/share/lintian/overrides/${PACKAGE}")
file(WRITE "${doc}/changelog"
"${PACKAGE} (${debian_version}) unstable; urgency=medium

  * Release ${version}.
    The changes are in the repository's history.${commit}

 -- ${MAINTAINER}  ${date}
")
execute_process(COMMAND "${GZIP}" -9nf "${doc}/changelog" RESULT_VARIABLE gz_rc)
if(NOT gz_rc EQUAL 0)
  message(FATAL_ERROR "gzip ${doc}/changelog failed")
endif()

if(MANPAGE)
  get_filename_component(page "${MANPAGE}" NAME)
  file(MAKE_DIRECTORY "${prefix}/share/man/man1")
  file(COPY_FILE "${MANPAGE}" "${prefix}/share/man/man1/${page}")
  execute_process(COMMAND "${GZIP}" -9nf "${prefix}/share/man/man1/${page}" RESULT_VARIABLE gz_rc)
  if(NOT gz_rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endif()
