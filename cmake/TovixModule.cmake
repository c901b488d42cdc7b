# tovix_module(NAME SOURCES ... [LINUX_SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library tovix_NAME for the module folder src/NAME. Headers are
# included as "NAME/file.h" from src/. Platform files (_linux.cpp, _posix.cpp) are listed
# under LINUX_SOURCES and only built on Linux.
function(tovix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINUX_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources ${M_SOURCES})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND sources ${M_LINUX_SOURCES})
  endif()
  add_library(tovix_${name} STATIC ${sources})
  target_include_directories(tovix_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tovix_${name} PUBLIC ${M_DEPS} PRIVATE tovix_compile_options ${M_PRIVATE_DEPS})
endfunction()

# tovix_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; every test case is registered with CTest under LABELS
# (default "unit").
function(tovix_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tovix_compile_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
