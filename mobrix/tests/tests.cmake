sweepio_add_gtest(NAME mobrix_error_test
  SOURCES ${MOBRIX_DIR}/tests/error_test.cc
  LIBS mobrix LABELS unit TIMEOUT 30)
