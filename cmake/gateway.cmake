# The gateway application: its small modules as a library the tests link,
# and the executable over them.
find_package(nlohmann_json 3.11 REQUIRED)

add_library(gw_app_core STATIC
  src/device_tag_bind.cpp
  src/positioning_data.cpp
  src/file_operations.cpp
  src/command_checks.cpp
  src/request_limiter.cpp
  src/serial_link_supervisor.cpp
  src/status_report.cpp
  src/reload_policy.cpp)
target_include_directories(gw_app_core PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(gw_app_core PUBLIC gw_log gw_frame_time nlohmann_json::nlohmann_json PRIVATE gw_warnings)

if(BUILD_TESTING)
  foreach(t device_tag_bind_test positioning_data_test file_operations_test command_checks_test
      request_limiter_test serial_link_supervisor_test status_report_test reload_policy_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_app_core GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST)
  endforeach()
endif()

# The gateway executable and its demo companion, over the device link and
# the MQTT client.
find_package(OpenSSL REQUIRED)
add_library(gw_app STATIC src/command_handling.cpp src/device_bindings.cpp src/gateway.cpp src/health_reporter.cpp
  src/service_notifier.cpp
  src/settings.cpp src/signal_watcher.cpp src/tls_files.cpp)
target_link_libraries(gw_app PUBLIC gw_app_core gw_state_files gw_position_cache gw_serial gw_mqtt
  PRIVATE OpenSSL::SSL gw_warnings)
set(GATEWAY_DEFAULT_BROKER_ADDRESS "tcp://localhost:1883" CACHE STRING "Broker URI used when GATEWAY_BROKER_ADDRESS is not set")
set(GATEWAY_DEFAULT_CLIENT_ID "jyv_wgnoiw_9715692" CACHE STRING "MQTT client id used when GATEWAY_CLIENT_ID is not set")
set(GATEWAY_DEFAULT_USERNAME "" CACHE STRING "Broker user name used when GATEWAY_USERNAME is not set")
set(GATEWAY_DEFAULT_IDENTITY_DIR "/etc/positioning-gateway" CACHE STRING "Directory of Deviceld.txt when GATEWAY_IDENTITY_DIR is not set")
target_compile_definitions(gw_app PRIVATE
  GATEWAY_DEFAULT_BROKER_ADDRESS="${GATEWAY_DEFAULT_BROKER_ADDRESS}"
  GATEWAY_DEFAULT_CLIENT_ID="${GATEWAY_DEFAULT_CLIENT_ID}"
  GATEWAY_DEFAULT_USERNAME="${GATEWAY_DEFAULT_USERNAME}"
  GATEWAY_DEFAULT_IDENTITY_DIR="${GATEWAY_DEFAULT_IDENTITY_DIR}"
  GATEWAY_VERSION="${PROJECT_VERSION}")

add_executable(positioning-gateway src/main.cpp)
target_link_libraries(positioning-gateway PRIVATE gw_app gw_warnings)
set_target_properties(positioning-gateway PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_executable(positioning-remote-device tools/positioning_remote_device.cpp)
target_link_libraries(positioning-remote-device PRIVATE PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json gw_warnings)
set_target_properties(positioning-remote-device PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(BUILD_TESTING)
  add_executable(settings_test tests/settings_test.cpp)
  target_link_libraries(settings_test PRIVATE gw_app GTest::gtest_main gw_warnings)
  gtest_discover_tests(settings_test DISCOVERY_MODE PRE_TEST)
endif()

# Tests of the real binary against a private broker and the simulator on a
# pseudo-terminal: end to end, TLS, faults and floods, serial link recovery,
# the gateway against its output (a stalled pipe, the journal).
if(BUILD_TESTING)
  foreach(t gateway_e2e_test gateway_health_test mqtt_tls_test reliability_test link_recovery_test
            gateway_pressure_test service_notifier_test fleet_features_test gateway_acl_test
            gateway_mqtt5_test gateway_reconnect_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_mqtt gw_position_cache gw_test_support GTest::gtest_main
      nlohmann_json::nlohmann_json gw_warnings)
    add_dependencies(${t} positioning-gateway positioning-device-sim)
  endforeach()
  foreach(t gateway_e2e_test gateway_health_test)
    target_compile_definitions(${t} PRIVATE GATEWAY_VERSION="${PROJECT_VERSION}")
  endforeach()
  gtest_discover_tests(gateway_e2e_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  gtest_discover_tests(gateway_health_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  gtest_discover_tests(fleet_features_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
  gtest_discover_tests(gateway_acl_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  gtest_discover_tests(gateway_mqtt5_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  # The TLS settings the gateway reads from the environment.
  target_link_libraries(mqtt_tls_test PRIVATE gw_app)
  gtest_discover_tests(mqtt_tls_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  # The notifier itself, and the gateway with a stalled notify socket.
  target_link_libraries(service_notifier_test PRIVATE gw_app)
  gtest_discover_tests(service_notifier_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  target_compile_definitions(gateway_reconnect_test PRIVATE
    GATEWAY_DEFAULT_CLIENT_ID="${GATEWAY_DEFAULT_CLIENT_ID}")
  gtest_discover_tests(gateway_reconnect_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  foreach(t reliability_test link_recovery_test gateway_pressure_test)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 LABELS reliability)
  endforeach()
endif()

# What a fleet operator's tools read: the bindings kept across restarts in
# the state directory, and the metrics file for node_exporter's textfile
# collector; both written whole through file_replace.
add_library(gw_state_files STATIC src/file_replace.cpp src/binding_store.cpp src/metrics_file.cpp)
target_link_libraries(gw_state_files PUBLIC gw_app_core PRIVATE gw_warnings)

if(BUILD_TESTING)
  # Saves the table in a loop until it is killed: binding_store_test kills
  # it at random moments and loads what it left.
  add_executable(binding_store_crash_writer tests/binding_store_crash_writer.cpp)
  target_link_libraries(binding_store_crash_writer PRIVATE gw_state_files gw_warnings)
  foreach(t binding_store_test metrics_file_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_state_files gw_test_support GTest::gtest_main gw_warnings)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  endforeach()
  add_dependencies(binding_store_test binding_store_crash_writer)
  target_compile_definitions(binding_store_test PRIVATE
    GW_CRASH_WRITER="$<TARGET_FILE:binding_store_crash_writer>")
endif()
