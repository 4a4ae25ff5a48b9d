# Run by CPack after the packages are made: prints the SHA-256 digest of
# each plugin as its package installs it (stripped), with the command that
# registers its versioned copy in OpenBao under the version it reports.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/digests)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -x ${deb} ${tree} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
  endif()
  file(GLOB plugins ${tree}/${CPACK_ORVANE_PLUGIN_DIR}/*)
  foreach(plugin IN LISTS plugins)
    get_filename_component(name ${plugin} NAME)
    file(SHA256 ${plugin} digest)
    message(STATUS "bao plugin register -sha256=${digest} -version=${CPACK_ORVANE_VERSION} "
      "-command=${name}-${CPACK_ORVANE_VERSION} auth ${name}")
  endforeach()
  file(REMOVE_RECURSE ${tree})
endforeach()
