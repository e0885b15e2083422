# The gateway against fleets of brokers: a broker list with failover, RabbitMQ
# (single node and three-node cluster), a bridged mosquitto, and the fleet
# rig at a small N. Labelled "fleet".
if(BUILD_TESTING)
  foreach(t broker_list_test fleet_brokers_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_mqtt gw_position_cache gw_test_support GTest::gtest_main
      nlohmann_json::nlohmann_json gw_warnings)
    add_dependencies(${t} positioning-gateway positioning-device-sim)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS fleet)
  endforeach()
  # A private RabbitMQ cluster for the fleet rig's cluster runs.
  add_executable(gw_rabbit_cluster bench/rabbit_cluster.cpp)
  target_link_libraries(gw_rabbit_cluster PRIVATE gw_test_support gw_warnings)
  # The fleet rig at a small N on this build's binaries: every request
  # answered, every gateway back after a broker restart.
  if(TARGET gw_fleet_loadgen)
    add_test(NAME fleet_rig_quick
      COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fleet-bench.sh --quick --check
        --build-dir ${CMAKE_BINARY_DIR} --out ${CMAKE_BINARY_DIR}/fleet-rig-quick.txt)
    set_tests_properties(fleet_rig_quick PROPERTIES TIMEOUT 300 LABELS fleet
      ENVIRONMENT GW_FLEET_NO_BUILD=1)
  endif()
endif()

# The example broker ACL (packaging/mosquitto-acl.example) on a private
# mosquitto with a password file, with MQTT clients of the test support.
if(BUILD_TESTING)
  add_executable(broker_acl_test tests/broker_acl_test.cpp)
  target_link_libraries(broker_acl_test PRIVATE gw_test_support GTest::gtest_main gw_warnings)
  gtest_discover_tests(broker_acl_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 LABELS fleet)
endif()
