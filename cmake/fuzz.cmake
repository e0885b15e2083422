# Fuzz targets (libFuzzer, clang only) and the regression replay of their
# corpora.
#
#   scripts/fuzz.sh                       clang build in build/fuzz, ~30 s per target
#   cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DGATEWAY_SANITIZE=address -DGATEWAY_FUZZ=ON
#
# Every target is one LLVMFuzzerTestOneInput in fuzz/<name>_fuzz.cpp with
# its seeds (and kept crash inputs) in fuzz/corpus/<name>/. In every build
# with tests the same functions are linked with fuzz/replay_main.cpp and
# replay their corpus as the ctest fuzz_replay_<name>.
option(GATEWAY_FUZZ "Build the libFuzzer targets (clang only)" OFF)

# name -> library the target exercises
set(_gw_fuzz_targets frame topic command)
set(_gw_fuzz_lib_frame gw_position_cache)
set(_gw_fuzz_lib_topic gw_mqtt)
set(_gw_fuzz_lib_command gw_app)

set(_gw_fuzz_build OFF)
if(GATEWAY_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_gw_fuzz_build ON)
  else()
    message(WARNING "GATEWAY_FUZZ needs clang (this is ${CMAKE_CXX_COMPILER_ID}): no fuzz targets")
  endif()
endif()

if(_gw_fuzz_build)
  # Coverage instrumentation of the code under test, so that libFuzzer sees
  # the paths its inputs take inside the libraries too.
  foreach(lib gw_serial gw_frame_time gw_position_cache gw_mqtt gw_app gw_app_core)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endif()

foreach(name ${_gw_fuzz_targets})
  set(lib ${_gw_fuzz_lib_${name}})
  if(_gw_fuzz_build)
    add_executable(fuzz_${name} fuzz/${name}_fuzz.cpp)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${lib} gw_warnings)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  if(BUILD_TESTING)
    add_executable(fuzz_replay_${name} fuzz/${name}_fuzz.cpp fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${lib} gw_warnings)
    target_include_directories(fuzz_replay_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    add_test(NAME fuzz_replay_${name}
      COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 60 LABELS fuzz)
  endif()
endforeach()
