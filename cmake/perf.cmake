# Benchmark programs (not part of ctest): the load generator and the floor, a
# minimal answering client to compare the gateway against, run by
# scripts/bench.sh; the fleet meter run by scripts/fleet-bench.sh. All plain C on the Paho C asynchronous library, the library the
# gateway's MQTT client sits on.
find_package(eclipse-paho-mqtt-c QUIET)
if(TARGET eclipse-paho-mqtt-c::paho-mqtt3as)
  set(GW_PAHO_C eclipse-paho-mqtt-c::paho-mqtt3as)
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(GW_PAHO_C_PC IMPORTED_TARGET paho-mqtt3as)
    if(GW_PAHO_C_PC_FOUND)
      set(GW_PAHO_C PkgConfig::GW_PAHO_C_PC)
    endif()
  endif()
endif()

if(GW_PAHO_C)
  foreach(t loadgen floor fleet_loadgen)
    add_executable(gw_${t} bench/${t}.c)
    target_link_libraries(gw_${t} PRIVATE ${GW_PAHO_C} gw_broker_socket Threads::Threads m gw_warnings)
    target_compile_definitions(gw_${t} PRIVATE _GNU_SOURCE)
    set_target_properties(gw_${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
else()
  message(STATUS "Paho MQTT C library not found: benchmark programs gw_loadgen and gw_floor are not built")
endif()
