# Helpers that turn a folder into a library, a program or a test binary.
# Sources are globbed so that adding a file needs no edit here.

# qx_library(name dir deps... [SUBDIRS sub...]): a library of the folder's sources and of
# the named subfolders (a subsystem kept in folders of its own but linked as one).
function(qx_library name dir)
  cmake_parse_arguments(ARG "" "" "SUBDIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB ssrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/${sub}/*.cpp)
    list(APPEND srcs ${ssrcs})
  endforeach()
  set(deps ${ARG_UNPARSED_ARGUMENTS})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/pc_app)
    target_link_libraries(${name} PUBLIC ${deps})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/pc_app)
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/extra.cmake)
    include(${CMAKE_SOURCE_DIR}/${dir}/extra.cmake)
  endif()
endfunction()

function(qx_program name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARGN})
  endif()
endfunction()

# One GoogleTest binary per tests folder; every *.cpp in it is a test source.
function(qx_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE QX_BUILD_DIR="${CMAKE_BINARY_DIR}"
                               QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${dir}")
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/extra.cmake)
    include(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/extra.cmake)
  endif()
  # Python tests (pytest) that drive the real programs.
  file(GLOB pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/test_*.py)
  foreach(py ${pys})
    get_filename_component(base ${py} NAME_WE)
    add_test(NAME py_${dir}_${base} COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${py})
    set_tests_properties(py_${dir}_${base} PROPERTIES LABELS "${dir};python"
      ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR};QX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
