# The core's readers of Android shell output from any text.
sweepio_add_fuzzer(NAME core_android_parse_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android_parse_fuzzer.cc
  LIBS sweepio_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/android_parse)
