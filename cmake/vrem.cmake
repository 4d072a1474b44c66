# vrem_library(NAME DEPS ...): a static library of every source under src/NAME.
# A folder without sources yet gives an interface library, so later layers link
# against it all the same.
function(vrem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  set(target vrem_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vrem_tests(NAME DEPS ...): tests/NAME/*_test.cpp become one unit test binary
# (CTest label "unit"), tests/NAME/*_peer_test.cpp one binary whose tests need a
# started server (label "peer").
function(vrem_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  set(unit "")
  set(peer "")
  foreach(f IN LISTS all)
    if(f MATCHES "_peer_test\\.cpp$")
      list(APPEND peer ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  if(unit)
    add_executable(${name}_tests ${unit})
    target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} vrem_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST)
  endif()
  if(peer)
    add_executable(${name}_peer_tests ${peer})
    target_link_libraries(${name}_peer_tests PRIVATE ${ARG_DEPS} vrem_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_peer_tests PROPERTIES LABELS peer DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${name}.peer." DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
