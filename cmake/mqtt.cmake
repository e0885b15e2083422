# The MQTT client and the JSON topic service (which writes remote text into
# lines with the checks of gw_app_core), with their tests against a
# private mosquitto broker.
find_package(PahoMqttCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# TCP_NODELAY on the broker socket: its own library, since the benchmark
# programs in C use it too.
add_library(gw_broker_socket STATIC src/broker_socket.cpp)
target_include_directories(gw_broker_socket PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_broker_socket PRIVATE gw_warnings)

add_library(gw_mqtt STATIC
  src/broker_address.cpp src/connection_state.cpp src/dispatch_table.cpp src/event_gate.cpp src/mqtt5_options.cpp
  src/mqtt_controller.cpp
  src/mqtt_used.cpp src/publish_window.cpp src/reconnector.cpp src/subscribe_queue.cpp
  src/subscription_keeper.cpp src/topic_filter.cpp)
target_include_directories(gw_mqtt PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_mqtt
  PUBLIC gw_log gw_app_core PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE gw_broker_socket gw_warnings)

if(BUILD_TESTING)
  # The shared test support holds an MQTT probe client.
  target_link_libraries(gw_test_support PUBLIC PahoMqttCpp::paho-mqttpp3)
  foreach(t mqtt_controller_test subscription_keeper_test mqtt_used_test publish_window_test
          broker_socket_test broker_address_test reconnector_test subscribe_queue_test
          topic_filter_test connection_state_test dispatch_table_test event_gate_test
          broker_limits_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_mqtt gw_broker_socket gw_test_support GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST)
  endforeach()
endif()
