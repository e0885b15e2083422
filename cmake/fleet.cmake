# The gateway against fleets of brokers: a broker list with failover, RabbitMQ
# (single node and three-node cluster), a bridged mosquitto. Labelled "fleet".
if(BUILD_TESTING)
  foreach(t broker_list_test fleet_brokers_test)
    add_executable(${t} tests/${t}.cpp)
    target_link_libraries(${t} PRIVATE gw_mqtt gw_position_cache gw_test_support GTest::gtest_main
      nlohmann_json::nlohmann_json gw_warnings)
    add_dependencies(${t} positioning-gateway positioning-device-sim)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS fleet)
  endforeach()
endif()
