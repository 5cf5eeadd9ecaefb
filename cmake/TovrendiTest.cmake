# Test helpers: one GoogleTest executable per unit, discovered by ctest.
# Natively gtest comes from Debian's packages; the cross build compiles
# Debian's googletest sources with the cross compiler, because no mingw
# package of it exists.

macro(tovrendi_setup_gtest)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(TOVRENDI_GTEST_LIBS gtest gmock)
    set(TOVRENDI_GTEST_MAIN gtest_main)
  else()
    find_package(GTest REQUIRED)
    set(TOVRENDI_GTEST_LIBS GTest::gtest GTest::gmock)
    set(TOVRENDI_GTEST_MAIN GTest::gtest_main)
  endif()
  include(GoogleTest)
endmacro()

# add_tovrendi_test(NAME SOURCES... LIBS libs... [LABELS labels...] [NO_MAIN])
function(add_tovrendi_test name)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${TOVRENDI_GTEST_LIBS})
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${TOVRENDI_GTEST_MAIN})
  endif()
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  # PRE_TEST: discovery runs when ctest runs, so a cross build lists its
  # tests through the emulator (wine) only then.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()
