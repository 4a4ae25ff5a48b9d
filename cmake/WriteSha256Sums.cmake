# Run by CPack after the packages are made: writes SHA256SUMS beside them
# in the package directory, in sha256sum's format, so that `sha256sum -c
# SHA256SUMS` checks a copy. (CPack hands the packages from its staging
# folder, before it copies them there.)
set(sums "")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  file(SHA256 ${deb} digest)
  string(APPEND sums "${digest}  ${name}\n")
endforeach()
file(MAKE_DIRECTORY ${CPACK_PACKAGE_DIRECTORY})
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS.tmp "${sums}")
file(RENAME ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS.tmp ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
message(STATUS "wrote ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
