# The core's readers of Android shell output from any text. Built from the parser's own sources
# so that the fuzz build, which leaves the program out, has it too.
if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()
set(SWEEPIO_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
sweepio_add_fuzzer(NAME core_android_parse_fuzzer
  SOURCES ${SWEEPIO_SRC_DIR}/fuzz/android_parse_fuzzer.cc ${SWEEPIO_SRC_DIR}/android/parse.cc
          ${SWEEPIO_SRC_DIR}/phones/text.cc ${SWEEPIO_SRC_DIR}/phones/records.cc
  LIBS support deps::json deps::openssl PkgConfig::GLIB2
  CORPUS ${SWEEPIO_SRC_DIR}/fuzz/corpus/android_parse)
foreach(t core_android_parse_fuzzer core_android_parse_fuzzer_corpus)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${SWEEPIO_SRC_DIR})
  endif()
endforeach()
