# Build variants. Every program is built from one variant of the whole stack:
#   unicode  UTF-16 WebBroker text, current WebBroker generation     (QuorvelConsole, QuorvelGui)
#   ansi32   8-bit ANSI code page text, older generation, 8-digit addresses
#                                                                    (QuorvelConsole32, QuorvelGui32)
#   classic  8-bit ANSI code page text, classic generation           (QuorvelConsoleClassic)
# The differences live in platform/rtl/Variant.h; the build only sets these definitions.
set(QUORVEL_VARIANTS unicode ansi32 classic)

function(quorvel_apply_variant target variant)
  if(variant STREQUAL "unicode")
    target_compile_definitions(${target} PUBLIC QUORVEL_TEXT_UTF16=1 QUORVEL_WEBBROKER_GEN=3)
  elseif(variant STREQUAL "ansi32")
    target_compile_definitions(${target} PUBLIC QUORVEL_TEXT_UTF16=0 QUORVEL_WEBBROKER_GEN=2)
  elseif(variant STREQUAL "classic")
    target_compile_definitions(${target} PUBLIC QUORVEL_TEXT_UTF16=0 QUORVEL_WEBBROKER_GEN=1)
  else()
    message(FATAL_ERROR "unknown variant ${variant}")
  endif()
endfunction()

function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorvel_add_library(<name> SOURCES ... [DEPS <quorvel libs>] [LIBS <other libs>] [VARIANTS ...])
# Makes <name>_<variant> for each variant, linked to <dep>_<variant> for each DEPS entry.
function(quorvel_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS;VARIANTS" ${ARGN})
  if(NOT A_VARIANTS)
    set(A_VARIANTS ${QUORVEL_VARIANTS})
  endif()
  foreach(v IN LISTS A_VARIANTS)
    add_library(${name}_${v} STATIC ${A_SOURCES})
    quorvel_apply_variant(${name}_${v} ${v})
    quorvel_warnings(${name}_${v})
    target_include_directories(${name}_${v} PUBLIC ${PROJECT_SOURCE_DIR})
    foreach(d IN LISTS A_DEPS)
      target_link_libraries(${name}_${v} PUBLIC ${d}_${v})
    endforeach()
    target_link_libraries(${name}_${v} PUBLIC ${A_LIBS})
  endforeach()
endfunction()

# quorvel_add_test(<name> SOURCES ... [DEPS ...] [LIBS ...] [VARIANTS ...] [LABELS ...]
#                  [RESOURCE_LOCK])
# Makes the GoogleTest program test_<name>_<variant> for each variant and registers its cases.
# Every test program links quorvel_test_support, which gives the process a private state
# folder (XDG_STATE_HOME) in a fresh temporary folder, never the user's.
# RESOURCE_LOCK keeps the cases of the program, in all its variants, from running at the same
# time (for cases that share a file beside the program or a fixed port).
function(quorvel_add_test name)
  cmake_parse_arguments(A "RESOURCE_LOCK" "" "SOURCES;DEPS;LIBS;VARIANTS;LABELS" ${ARGN})
  if(NOT A_VARIANTS)
    set(A_VARIANTS ${QUORVEL_VARIANTS})
  endif()
  foreach(v IN LISTS A_VARIANTS)
    set(t test_${name}_${v})
    add_executable(${t} ${A_SOURCES})
    quorvel_apply_variant(${t} ${v})
    quorvel_warnings(${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
    foreach(d IN LISTS A_DEPS)
      target_link_libraries(${t} PRIVATE ${d}_${v})
    endforeach()
    target_link_libraries(${t} PRIVATE ${A_LIBS} quorvel_test_support GTest::gtest GTest::gmock
                                       GTest::gtest_main Threads::Threads)
    # Labels and the lock are set once the cases are known: a list passed through
    # gtest_discover_tests' PROPERTIES is flattened, which would turn the second
    # label into a property name and lose the properties after it.
    gtest_discover_tests(${t} TEST_PREFIX "${v}." DISCOVERY_TIMEOUT 60 TEST_LIST ${t}_TESTS
                         PROPERTIES TIMEOUT 300)
    set(labels ${name} ${A_LABELS})
    set(props "LABELS [==[${labels}]==]")
    if(A_RESOURCE_LOCK)
      string(APPEND props " RESOURCE_LOCK test_${name}")
    endif()
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${t}_properties.cmake)
    file(WRITE ${include_file}
         "foreach(case IN LISTS ${t}_TESTS)\n"
         "  set_tests_properties(\"\${case}\" PROPERTIES ${props})\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endforeach()
endfunction()

# The fuzz build: clang only. Every library gets the coverage hooks of libFuzzer
# and the address and undefined-behaviour checks; the targets in fuzz/ link the
# fuzzer's own main on top.
macro(quorvel_fuzz_instrumentation)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++ "
                        "(or the \"fuzz\" preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endmacro()
