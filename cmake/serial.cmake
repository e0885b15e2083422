# The line writer every module logs through (first, as every library uses
# it), then the positioning-device link (serial port, framing), the position
# cache, the device simulator and their tests.
add_library(gw_log STATIC src/line_batch.cpp src/line_rate_limiter.cpp src/line_writer.cpp src/log_line.cpp)
target_include_directories(gw_log PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_log PUBLIC Threads::Threads PRIVATE gw_warnings)

add_library(gw_serial STATIC src/serial_port.cpp)
target_include_directories(gw_serial PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_serial PUBLIC gw_log Threads::Threads PRIVATE gw_warnings)

# When a frame arrived and how old that makes it (pure; the report uses it too).
add_library(gw_frame_time STATIC src/frame_time.cpp)
target_include_directories(gw_frame_time PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_frame_time PRIVATE gw_warnings)

add_library(gw_position_cache STATIC src/position_cache.cpp)
target_link_libraries(gw_position_cache PUBLIC gw_serial gw_frame_time PRIVATE gw_warnings)

add_executable(positioning-device-sim tools/positioning_device_sim.cpp)
target_link_libraries(positioning-device-sim PRIVATE gw_position_cache util gw_warnings)
set_target_properties(positioning-device-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(BUILD_TESTING)
  foreach(t line_batch_test line_writer_test line_rate_limiter_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_log gw_test_support GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST)
  endforeach()

  add_executable(serial_port_test tests/serial_port_test.cpp)
  target_link_libraries(serial_port_test PRIVATE gw_position_cache gw_test_support GTest::gtest_main gw_warnings)
  gtest_discover_tests(serial_port_test DISCOVERY_MODE PRE_TEST)

  add_executable(frame_time_test tests/frame_time_test.cpp)
  target_link_libraries(frame_time_test PRIVATE gw_frame_time GTest::gtest_main gw_warnings)
  gtest_discover_tests(frame_time_test DISCOVERY_MODE PRE_TEST)

  add_executable(position_cache_test tests/position_cache_test.cpp)
  target_link_libraries(position_cache_test PRIVATE gw_position_cache GTest::gtest_main gw_warnings)
  gtest_discover_tests(position_cache_test DISCOVERY_MODE PRE_TEST)

  # Runs the simulator from the build directory.
  add_executable(device_link_integration_test tests/device_link_integration_test.cpp)
  target_link_libraries(device_link_integration_test PRIVATE
    gw_position_cache gw_test_support GTest::gtest_main gw_warnings)
  add_dependencies(device_link_integration_test positioning-device-sim)
  gtest_discover_tests(device_link_integration_test DISCOVERY_MODE PRE_TEST)
endif()
