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
  # The shipped programs' digests must not depend on where the checkout is
  # or whether ccache compiled them, so that an operator who builds the same
  # commit gets the digest they register. The top-level -ffile-prefix-map
  # strips the checkout's absolute path; ccache, though, hands the compiler
  # paths relative to the build directory ("../../internal/net/x.cc"),
  # which that map does not match and which end up in the program (Boost's
  # source locations keep the file names). Map that prefix away too, so
  # that both ways write "internal/net/x.cc".
  file(RELATIVE_PATH orvane_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  string(REGEX REPLACE "/$" "" orvane_source_from_build "${orvane_source_from_build}")
  if(orvane_source_from_build MATCHES "^[.][.](/[.][.])*$")
    add_compile_options(-ffile-prefix-map=${orvane_source_from_build}/=)
  endif()
  # The linker's build ID hashes the whole output, debug sections included,
  # and those still differ in how they name the build directory's own files
  # (the generated version and protocol sources: relative through ccache,
  # absolute without it), although stripping removes them. The shipped
  # programs come without debug files, so nothing looks them up by build
  # ID: leave it out rather than let it carry the build's path into the
  # digest.
  add_link_options(-Wl,--build-id=none)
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
