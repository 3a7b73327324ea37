add_library(mobrix_test_support STATIC ${MOBRIX_DIR}/tests/test_support.cc)
target_link_libraries(mobrix_test_support PUBLIC mobrix testkit deps::json)

sweepio_add_gtest(NAME mobrix_error_test
  SOURCES ${MOBRIX_DIR}/tests/error_test.cc
  LIBS mobrix LABELS unit TIMEOUT 30)
sweepio_add_gtest(NAME mobrix_records_test
  SOURCES ${MOBRIX_DIR}/tests/usbmuxd_records_test.cc ${MOBRIX_DIR}/tests/device_reply_test.cc
  LIBS mobrix_test_support mobrix_internal LABELS unit TIMEOUT 30)
sweepio_add_gtest(NAME mobrix_pairing_file_test
  SOURCES ${MOBRIX_DIR}/tests/pairing_file_test.cc
  LIBS mobrix_test_support LABELS unit TIMEOUT 30)
sweepio_add_gtest(NAME mobrix_usbmuxd_fake_test
  SOURCES ${MOBRIX_DIR}/tests/usbmuxd_fake_test.cc
  LIBS mobrix_test_support mobrix_internal LABELS fake-peer tsan TIMEOUT 120)
sweepio_add_gtest(NAME mobrix_usbmuxd_real_test
  SOURCES ${MOBRIX_DIR}/tests/usbmuxd_real_test.cc
  LIBS mobrix_test_support LABELS real-peer TIMEOUT 60)
target_compile_definitions(mobrix_usbmuxd_real_test PRIVATE USBMUXD_PROGRAM="${USBMUXD_PROGRAM}")
set_tests_properties(mobrix_usbmuxd_real_test PROPERTIES RESOURCE_LOCK usbmuxd)
