# The device-link core: errors, the usbmuxd client, device connections with their framing,
# the usbmuxd provider and the pairing record (target mobrix).
set(MOBRIX_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(mobrix STATIC
  ${MOBRIX_DIR}/src/error.cc
  ${MOBRIX_DIR}/src/address.cc
  ${MOBRIX_DIR}/src/pem.cc
  ${MOBRIX_DIR}/src/pairing_file.cc
  ${MOBRIX_DIR}/src/device_socket.cc
  ${MOBRIX_DIR}/src/connection.cc
  ${MOBRIX_DIR}/src/provider.cc
  ${MOBRIX_DIR}/usbmuxd/addr.cc
  ${MOBRIX_DIR}/usbmuxd/packet.cc
  ${MOBRIX_DIR}/usbmuxd/des.cc
  ${MOBRIX_DIR}/usbmuxd/connection.cc
)
target_include_directories(mobrix PUBLIC ${MOBRIX_DIR}/include PRIVATE ${MOBRIX_DIR}/src)
target_link_libraries(mobrix PUBLIC mobrix_plist support deps::asio deps::spdlog)

# For mobrix_services: the internal seams (DeviceSocket, loggers) under src/.
add_library(mobrix_internal INTERFACE)
target_include_directories(mobrix_internal INTERFACE ${MOBRIX_DIR}/src)
target_link_libraries(mobrix_internal INTERFACE mobrix)

include(${MOBRIX_DIR}/tests/tests.cmake)
include(${MOBRIX_DIR}/fuzz/fuzz.cmake)
