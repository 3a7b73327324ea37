# The Android bridge client over USB, plus what every part of it shares (errors, device
# interface, service texts).
add_library(quarnel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/utils/adb_error.cc
  ${CMAKE_CURRENT_LIST_DIR}/utils/adb_local_command.cc
)
target_include_directories(quarnel PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(quarnel PUBLIC support deps::spdlog Threads::Threads
  PRIVATE deps::usb deps::openssl deps::re2)
