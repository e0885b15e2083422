# The MQTT client and the JSON topic service (which writes remote text into
# lines with the checks of gw_app_core), with their tests against a
# private mosquitto broker.
find_package(PahoMqttCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(gw_mqtt STATIC src/mqtt_controller.cpp src/mqtt_used.cpp src/nagle_switch.cpp)
target_include_directories(gw_mqtt PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_mqtt
  PUBLIC gw_log gw_app_core PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE gw_warnings)

if(BUILD_TESTING)
  # The shared test support holds an MQTT probe client.
  target_link_libraries(gw_test_support PUBLIC PahoMqttCpp::paho-mqttpp3)
  foreach(t mqtt_controller_test mqtt_used_test nagle_switch_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_mqtt gw_test_support GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST)
  endforeach()
endif()
