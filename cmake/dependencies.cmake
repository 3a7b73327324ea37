# Every third-party library, found once, as imported targets with stable names:
#   deps::asio deps::openssl deps::expat deps::usb deps::re2 deps::json deps::spdlog
#   deps::brotli deps::sqlite3 deps::gtk deps::webkit GTest::gtest_main GTest::gmock benchmark::benchmark
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# The SQLite that WebKit keeps the page's storage with: the host asks it how long a path it opens.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

add_library(deps_asio INTERFACE)
target_compile_definitions(deps_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(deps_asio INTERFACE Threads::Threads)
# asio 1.22 decides from _GLIBCXX_HAVE_ALIGNED_ALLOC whether its inline allocation functions use
# aligned_alloc, a macro a file sees only when a libstdc++ header came before asio's: files that
# start with an asio include would get other bodies of the same inline functions than the rest
# (new in one, free() in the other). Decide it here, for every file; glibc has aligned_alloc.
# Drop when asio reads the standard library's configuration itself (it includes <version>, or
# a C++17 aligned new is taken for granted).
target_compile_definitions(deps_asio INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # asio 1.22 looks only for clang's old coroutine macro; clang 16 (fuzz builds) has C++20
  # coroutines all the same. Drop with an asio that knows __cpp_impl_coroutine under clang.
  target_compile_definitions(deps_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
if(SWEEPIO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # ThreadSanitizer does not model fences, and gcc says so (-Wtsan) at each one it instruments.
  # The tree's only fences are asio's: std_fenced_block, around each handler it runs at once on
  # an executor or a strand. Our own code orders threads with mutexes, condition variables and
  # atomics. What the sanitizer leaves unchecked is an ordering that rests on those fences alone;
  # none does here, as asio hands work between threads through its scheduler's and strands'
  # mutexes, which it follows. A fence it cannot see can only add a report, never hide one.
  target_compile_options(deps_asio INTERFACE -Wno-tsan)
endif()
add_library(deps::asio ALIAS deps_asio)

add_library(deps_openssl INTERFACE)
target_link_libraries(deps_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(deps::openssl ALIAS deps_openssl)

add_library(deps::expat ALIAS PkgConfig::EXPAT)
add_library(deps::usb ALIAS PkgConfig::LIBUSB)
add_library(deps::re2 ALIAS PkgConfig::RE2)
add_library(deps::brotli ALIAS PkgConfig::BROTLI)
add_library(deps::sqlite3 ALIAS PkgConfig::SQLITE3)
add_library(deps_json INTERFACE)
target_link_libraries(deps_json INTERFACE nlohmann_json::nlohmann_json)
add_library(deps::json ALIAS deps_json)
add_library(deps_spdlog INTERFACE)
target_link_libraries(deps_spdlog INTERFACE spdlog::spdlog)
add_library(deps::spdlog ALIAS deps_spdlog)

if(NOT SWEEPIO_ONLY_LIBRARIES)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_library(deps::gtk ALIAS PkgConfig::GTK3)
  add_library(deps::webkit ALIAS PkgConfig::WEBKIT)
endif()

# Peers and tools the tests run; absent ones leave their tests out with a message.
find_program(PYTHON3 /usr/bin/python3 NAMES python3 REQUIRED)
find_program(ADB_PROGRAM adb)
find_program(USBMUXD_PROGRAM usbmuxd PATHS /usr/sbin /sbin)
find_program(OPENSSL_PROGRAM openssl REQUIRED)
find_program(XVFB_PROGRAM Xvfb)
find_program(XAUTH_PROGRAM xauth)
# The window suites run side by side, each on an X display of its own (see the script).
if(XVFB_PROGRAM AND XAUTH_PROGRAM)
  set(SWEEPIO_PRIVATE_DISPLAY ${PYTHON3} ${PROJECT_SOURCE_DIR}/testkit/private_display.py)
endif()
