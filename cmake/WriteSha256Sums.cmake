# Run by CPack after the packages are made: writes SHA256SUMS beside them
# in the package directory, in sha256sum's format, so that `sha256sum -c
# SHA256SUMS` checks a copy. The arm64 build packages into the same
# directory (static-arm64 preset), so the file lists every package of this
# version there, of either architecture, not only the ones just made.
# (CPack hands the packages from its staging folder, before it copies them
# there.)
set(digests "")
set(made "")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  file(SHA256 ${deb} digest)
  list(APPEND made ${name})
  list(APPEND digests "${name}|${digest}")
endforeach()
file(GLOB beside RELATIVE ${CPACK_PACKAGE_DIRECTORY} ${CPACK_PACKAGE_DIRECTORY}/*_${CPACK_PACKAGE_VERSION}_*.deb)
foreach(name IN LISTS beside)
  if(NOT name IN_LIST made)
    file(SHA256 ${CPACK_PACKAGE_DIRECTORY}/${name} digest)
    list(APPEND digests "${name}|${digest}")
  endif()
endforeach()
list(SORT digests)
set(sums "")
foreach(entry IN LISTS digests)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 digest)
  string(APPEND sums "${digest}  ${name}\n")
endforeach()
file(MAKE_DIRECTORY ${CPACK_PACKAGE_DIRECTORY})
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS.tmp "${sums}")
file(RENAME ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS.tmp ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
message(STATUS "wrote ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
