# One static library per directory: include/ is public, src/*.cpp are its sources.
# tests/*.cpp become one GoogleTest executable per library, registered with CTest.
# FOLDER names a module folder of a directory that holds several libraries: its sources
# are src/FOLDER/*.cpp and its tests tests/FOLDER/*.cpp.
function(torvo_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPS;TEST_DEPS" ${ARGN})
  set(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(ARG_FOLDER)
    string(APPEND src_dir /${ARG_FOLDER})
    string(APPEND test_dir /${ARG_FOLDER})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(TORVO_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${test_dir}/*.cpp)
    if(test_srcs)
      add_executable(${name}_tests ${test_srcs})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        TORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${TORVO_TEST_PROPERTIES})
    endif()
  endif()
endfunction()
