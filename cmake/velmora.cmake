# Helpers shared by every package's CMakeLists.txt.
#
#   velmora_package(NAME SOURCES a.cpp b.cpp DEPS other_pkg ...)
#     static library velmora_<NAME>; include paths are from the repository root,
#     so code writes #include "internal/policy/policy.h".
#   velmora_test(NAME SOURCES x_test.cpp DEPS pkg ... [LABELS e2e])
#     GoogleTest executable registered with ctest.
#   velmora_program(NAME SOURCES main.cpp DEPS pkg ...)
#     executable placed in build/<preset>/bin.
#   velmora_fuzz(NAME SOURCES f.cpp DEPS pkg ...)
#     libFuzzer target when VELMORA_FUZZ is on; otherwise a corpus replayer run by ctest
#     over fuzz/corpus/<NAME>, so every build still exercises the target on known inputs.

function(_velmora_deps out)
  set(libs)
  foreach(d IN LISTS ARGN)
    if(TARGET velmora_${d})
      list(APPEND libs velmora_${d})
    else()
      list(APPEND libs ${d})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(velmora_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${P_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set(libs)
  foreach(d IN LISTS P_DEPS)
    if(d MATCHES "::" OR d MATCHES "^-")
      list(APPEND libs ${d})
    elseif(d MATCHES "^(ssl|crypto|sqlite3|xxhash|psl|icuuc|icui18n|icudata|date-tz|pthread|dl)$")
      list(APPEND libs ${d})
    else()
      list(APPEND libs velmora_${d})
    endif()
  endforeach()
  target_link_libraries(velmora_${name} PUBLIC ${libs})
endfunction()

function(_velmora_link target)
  set(libs)
  foreach(d IN LISTS ARGN)
    if(d MATCHES "::" OR d MATCHES "^-")
      list(APPEND libs ${d})
    elseif(d MATCHES "^(ssl|crypto|sqlite3|xxhash|psl|icuuc|icui18n|icudata|date-tz|pthread|dl)$")
      list(APPEND libs ${d})
    else()
      list(APPEND libs velmora_${d})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${libs})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

function(velmora_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  _velmora_link(${name} ${P_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props)
  if(P_LABELS)
    set(props PROPERTIES LABELS "${P_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

function(velmora_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  _velmora_link(${name} ${P_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_BIN_DIR})
  # The four programs of the agent carry their Windows file names, so image paths and checks
  # read as on the PC (the service looks for "velmora-ui.exe" beside itself); a link under the
  # plain name lets scripts and tests call them as before.
  if(name MATCHES "^velmora-(svc|ui|gardien|nm)$")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${name}.exe")
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E create_symlink "${name}.exe" "${VELMORA_BIN_DIR}/${name}"
                       VERBATIM)
  endif()
endfunction()

function(velmora_fuzz name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(VELMORA_FUZZ)
    add_executable(${name} ${P_SOURCES})
    _velmora_link(${name} ${P_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_BIN_DIR})
  else()
    add_executable(${name} ${P_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    _velmora_link(${name} ${P_DEPS})
    add_test(NAME ${name}_corpus
             COMMAND ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
endfunction()

# Library names usable in DEPS: anything with "::" (OpenSSL::Crypto, SQLite::SQLite3,
# nlohmann_json::nlohmann_json, date::date-tz, PkgConfig::ICU, PkgConfig::PSL,
# PkgConfig::XXHASH, Boost::headers, benchmark::benchmark) or a package name.

# velmora_auto_package(NAME DEPS ... [TEST_DEPS ...] [TEST_LABELS ...])
#   The package library from every *.cpp of the folder except *_test.cpp and *_fuzz.cpp, and
#   one test executable <NAME>_test from the *_test.cpp files (when there are any). Files are
#   picked up by glob so that several people can add files to one package without editing
#   its CMakeLists.txt.
function(velmora_auto_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_src)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND _src ${f})
    endif()
  endforeach()
  velmora_package(${name} SOURCES ${_src} DEPS ${P_DEPS})
  if(_tests)
    velmora_test(${name}_test SOURCES ${_tests} DEPS ${name} ${P_TEST_DEPS} LABELS ${P_TEST_LABELS})
  endif()
endfunction()
