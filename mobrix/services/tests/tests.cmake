# Tests of the device-service clients, run against the fake iPhone as its own process.
add_library(mobrix_services_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_iphone_process.cc)
target_link_libraries(mobrix_services_testing PUBLIC mobrix_services mobrix_internal testkit deps::json deps::spdlog deps::asio)

foreach(suite lockdown service tls clients)
  sweepio_add_gtest(NAME mobrix_services_${suite}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cc
    LIBS mobrix_services_testing
    LABELS fake-peer TIMEOUT 240)
endforeach()
target_link_libraries(mobrix_services_clients_test PRIVATE testkit_allocation_count)

# The same sequences from several threads at once; also run in the ThreadSanitizer build.
sweepio_add_gtest(NAME mobrix_services_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cc
  LIBS mobrix_services_testing
  LABELS fake-peer tsan TIMEOUT 180)

# The fake iPhone's own walk through its protocols with Python's own client code: a fault in the
# fake shows here rather than as a puzzling failure above.
add_test(NAME mobrix_services_fake_iphone_selftest
  COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/testkit/fake_iphone/selftest.py
          --pki-cache ${CMAKE_BINARY_DIR}/fake_iphone_pki)
set_tests_properties(mobrix_services_fake_iphone_selftest PROPERTIES TIMEOUT 60 LABELS fake-peer)

# The fake iPhone's cache of pairing material: reused by later starts, whole when fakes fill it
# side by side, made again when damaged. It makes some fifty RSA keys with the openssl command:
# 15 s alone, over 30 s at load 18, past 120 s once at load 29 (key making varies).
add_test(NAME mobrix_services_fake_iphone_pki_test
  COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/testkit/fake_iphone/pki_test.py)
set_tests_properties(mobrix_services_fake_iphone_pki_test PROPERTIES TIMEOUT 300 LABELS fake-peer
  SKIP_RETURN_CODE 77)
