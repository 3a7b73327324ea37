# The device-link core: errors, the usbmuxd client, device connections with their framing,
# the usbmuxd provider and the pairing record (target mobrix).
add_library(mobrix STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/error.cc
  ${CMAKE_CURRENT_LIST_DIR}/src/address.cc
)
target_include_directories(mobrix PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(mobrix PUBLIC support deps::asio deps::spdlog)
if(TARGET mobrix_plist)
  target_link_libraries(mobrix PUBLIC mobrix_plist)
endif()

# For mobrix_services: the internal seams (DeviceSocket, loggers) under src/.
add_library(mobrix_internal INTERFACE)
target_include_directories(mobrix_internal INTERFACE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(mobrix_internal INTERFACE mobrix)

sweepio_add_gtest(NAME mobrix_error_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/error_test.cc
  LIBS mobrix LABELS unit TIMEOUT 30)
