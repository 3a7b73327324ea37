# The Android bridge client, one target: ADB over USB (message_devices/), the ADB-server client
# (server/) and the server device (server_device/), with what they share (utils/, errors,
# device interface, service texts).
set(QUARNEL_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(quarnel STATIC
  ${QUARNEL_DIR}/utils/adb_device.cc
  ${QUARNEL_DIR}/utils/adb_error.cc
  ${QUARNEL_DIR}/utils/adb_local_command.cc
  ${QUARNEL_DIR}/utils/thread_name.cc
  ${QUARNEL_DIR}/message_devices/adb_transport_message.cc
  ${QUARNEL_DIR}/message_devices/adb_keys.cc
  ${QUARNEL_DIR}/message_devices/adb_session.cc
  ${QUARNEL_DIR}/message_devices/adb_message_device.cc
  ${QUARNEL_DIR}/message_devices/message_dispatcher.cc
  ${QUARNEL_DIR}/message_devices/commands/forward.cc
  ${QUARNEL_DIR}/message_devices/commands/reverse.cc
  ${QUARNEL_DIR}/message_devices/commands/utils/bridge.cc
  ${QUARNEL_DIR}/message_devices/commands/utils/local_socket.cc
  ${QUARNEL_DIR}/message_devices/stream_opener.cc
  ${QUARNEL_DIR}/message_devices/commands/sync.cc
  ${QUARNEL_DIR}/message_devices/commands/maintenance.cc
  ${QUARNEL_DIR}/models/sync.cc
  ${QUARNEL_DIR}/models/remount_info.cc
  ${QUARNEL_DIR}/models/service_answer.cc
  ${QUARNEL_DIR}/models/adb_stat_extended_response.cc
  ${QUARNEL_DIR}/models/shell_words.cc
  ${QUARNEL_DIR}/message_devices/usb/usb_descriptors.cc
  ${QUARNEL_DIR}/message_devices/usb/usb_transport.cc
  ${QUARNEL_DIR}/message_devices/usb/tcp_bulk_link.cc
  ${QUARNEL_DIR}/server/adb_host_command.cc
  ${QUARNEL_DIR}/server/adb_server.cc
  ${QUARNEL_DIR}/server/device_short.cc
  ${QUARNEL_DIR}/server/socket_address.cc
  ${QUARNEL_DIR}/server/tcp_server_transport.cc
  ${QUARNEL_DIR}/server_device/adb_server_device.cc
  ${QUARNEL_DIR}/server_device/commands/host_features.cc
  ${QUARNEL_DIR}/server_device/commands/forwarding.cc
  ${QUARNEL_DIR}/server_device/commands/sync.cc
  ${QUARNEL_DIR}/server_device/commands/maintenance.cc
)
# include/ is the public face; the folder itself holds the internal headers (tests use them).
target_include_directories(quarnel
  PUBLIC ${QUARNEL_DIR}/include ${QUARNEL_DIR}/server/include ${QUARNEL_DIR}/server_device/include
  PRIVATE ${QUARNEL_DIR})
target_link_libraries(quarnel PUBLIC support deps::spdlog Threads::Threads
  PRIVATE deps::usb deps::openssl deps::re2)

add_subdirectory(${QUARNEL_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/tests)
if(NOT SWEEPIO_ONLY_LIBRARIES)
  add_subdirectory(${QUARNEL_DIR}/bench ${CMAKE_CURRENT_BINARY_DIR}/bench)
endif()
