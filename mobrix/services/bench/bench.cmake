# A measuring program, not a test: run it by hand (see the header of services_bench.cc).
add_executable(mobrix_services_bench ${CMAKE_CURRENT_LIST_DIR}/services_bench.cc)
target_link_libraries(mobrix_services_bench PRIVATE mobrix_services_testing testkit_allocation_count)
target_compile_definitions(mobrix_services_bench PRIVATE
  SWEEPIO_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
