# The positioning-device link (serial port, framing), the position cache, the
# device simulator and their tests.
add_library(gw_serial STATIC src/serial_port.cpp)
target_include_directories(gw_serial PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_serial PUBLIC Threads::Threads PRIVATE gw_warnings)

add_library(gw_position_cache STATIC src/position_cache.cpp)
target_link_libraries(gw_position_cache PUBLIC gw_serial PRIVATE gw_warnings)


if(BUILD_TESTING)
  add_executable(serial_port_test tests/serial_port_test.cpp)
  target_link_libraries(serial_port_test PRIVATE gw_serial gw_test_support GTest::gtest_main gw_warnings)
  gtest_discover_tests(serial_port_test DISCOVERY_MODE PRE_TEST)

  add_executable(position_cache_test tests/position_cache_test.cpp)
  target_link_libraries(position_cache_test PRIVATE gw_position_cache GTest::gtest_main gw_warnings)
  gtest_discover_tests(position_cache_test DISCOVERY_MODE PRE_TEST)

endif()
