# ORVANE_STATIC: every program of the build links with -static against the
# libraries' archives, so that it carries no program interpreter and no
# NEEDED entry and starts in any root (musl, distroless, another glibc).
# Included at the top before any find_package.

if(ORVANE_STATIC)
  # find_library (OpenSSL, protobuf, the pkg-config modules) takes the
  # archive.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_link_options(-static)
endif()

# The archive beside a shared object path (libx.so or libx.so.N...), or the
# path itself when it names no shared object or has no archive.
function(orvane_archive_of path out)
  set(result "${path}")
  if(path MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    # A separate test: ${CMAKE_MATCH_1} expands before the match above.
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(result "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Config packages (gRPC, abseil, c-ares, zlib) import their libraries by the
# shared object's path: point every imported target of the calling directory
# at the archive instead. Call after the directory's find_package calls.
function(orvane_use_archives)
  if(NOT ORVANE_STATIC)
    return()
  endif()
  get_directory_property(targets IMPORTED_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props IMPORTED_LOCATION)
      get_target_property(configs ${t} IMPORTED_CONFIGURATIONS)
      foreach(c IN LISTS configs)
        list(APPEND props IMPORTED_LOCATION_${c})
      endforeach()
    endif()
    foreach(p IN LISTS props)
      get_target_property(values ${t} ${p})
      if(NOT values)
        continue()
      endif()
      set(swapped)
      foreach(v IN LISTS values)
        orvane_archive_of("${v}" a)
        list(APPEND swapped "${a}")
      endforeach()
      set_target_properties(${t} PROPERTIES ${p} "${swapped}")
    endforeach()
  endforeach()
endfunction()
