# One static library per subsystem folder. Sources are globbed so that a new area is a new
# pair of files and never an edit here. DEPS names lower folders (skipped while a folder
# has not been built yet) and imported library targets.
function(nru_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # Plug-in folders register their types from static initialisers and are linked whole
  # wherever they appear, so that every mention of one carries the same link feature.
  set(plugin_folders plugin gnss rtcm rinex ntrip analysis gateway channels)
  set(deps "")
  foreach(d ${A_DEPS})
    if(d IN_LIST plugin_folders)
      if(TARGET ${d})
        list(APPEND deps "$<LINK_LIBRARY:WHOLE_ARCHIVE,${d}>")
      endif()
    elseif(TARGET ${d} OR NOT d MATCHES "^[a-z]+$")
      list(APPEND deps ${d})
    endif()
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${deps})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/src FILES ${hdrs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()

# One GoogleTest binary per test folder; every *.cpp in the folder belongs to it.
function(nru_test name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_test PRIVATE
    NRU_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    NRU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    NRU_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    NRU_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
