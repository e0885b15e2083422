# The gateway application: its small modules as a library the tests link,
# and the executable over them.
find_package(nlohmann_json 3.11 REQUIRED)

add_library(gw_app_core STATIC
  src/device_tag_bind.cpp
  src/positioning_data.cpp
  src/file_operations.cpp
  src/command_checks.cpp)
target_include_directories(gw_app_core PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_app_core PUBLIC nlohmann_json::nlohmann_json PRIVATE gw_warnings)

if(BUILD_TESTING)
  foreach(t device_tag_bind_test positioning_data_test file_operations_test command_checks_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_app_core GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST)
  endforeach()
endif()
