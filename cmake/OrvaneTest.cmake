# orvane_add_test(NAME [THREADS] SOURCES src... LIBS lib... [PROPERTIES prop value...])
# One GoogleTest binary, registered with CTest test by test; PROPERTIES are
# set on each of its tests (a fixture it needs, for example).

# Under ThreadSanitizer the tests (and the plugin processes they start, which
# inherit the environment) read the suppressions for the distribution's
# uninstrumented libraries. The longest access history lets a report show
# the stack of a gRPC thread's earlier access, which those suppressions
# match; with a shorter one that stack is lost and the report stands.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(ORVANE_TEST_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=${PROJECT_SOURCE_DIR}/tsan.supp")
endif()

# A test program whose code under test, or whose stand-in servers, start
# threads says THREADS. Its tests carry the label "threads", and the target
# orvane_threaded_tests builds just them, so that a ThreadSanitizer run can
# leave the single-threaded rest out:
#   cmake --build --preset tsan --target orvane_threaded_tests
#   ctest --preset tsan -L threads
add_custom_target(orvane_threaded_tests)

# Tests may write the JSON they expect with nlohmann's notation; the
# programs' own JSON goes through internal/base.
function(orvane_add_test name)
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The shared helpers are included by their path in the tree.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
    nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT 300 ${T_PROPERTIES})
  if(ORVANE_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ORVANE_TEST_ENVIRONMENT}")
  endif()
  if(T_THREADS)
    list(APPEND properties LABELS threads)
    add_dependencies(orvane_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
