# libFuzzer targets for the two readers of peer input. With SWEEPIO_FUZZ the library itself is
# built with coverage so the fuzzer can see into it.
if(SWEEPIO_FUZZ)
  target_compile_options(mobrix PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
sweepio_add_fuzzer(NAME mobrix_fuzz_usbmuxd_reply
  SOURCES ${MOBRIX_DIR}/fuzz/usbmuxd_reply_fuzz.cc
  LIBS mobrix_internal
  CORPUS ${MOBRIX_DIR}/fuzz/corpus/mobrix_fuzz_usbmuxd_reply)
sweepio_add_fuzzer(NAME mobrix_fuzz_frame
  SOURCES ${MOBRIX_DIR}/fuzz/frame_fuzz.cc
  LIBS mobrix
  CORPUS ${MOBRIX_DIR}/fuzz/corpus/mobrix_fuzz_frame)
