# Benchmarks (Google Benchmark); programs to run by hand, not tests.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(frame_bench bench/frame_bench.cpp)
  target_link_libraries(frame_bench PRIVATE gw_position_cache benchmark::benchmark gw_warnings)
  set_target_properties(frame_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
else()
  message(STATUS "Google Benchmark not found (libbenchmark-dev): frame_bench is not built")
endif()
