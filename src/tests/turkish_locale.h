// Runs a scope under the tr_TR.UTF-8 locale, compiled once into the build folder (the machine
// need not have it installed), and puts the previous locale back afterwards.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace sweepio::testing {

class TurkishLocale {
 public:
  TurkishLocale() {
    std::string dir = SWEEPIO_TEST_LOCALE_DIR;
    if (!std::filesystem::exists(dir + "/tr_TR.UTF-8/LC_CTYPE")) {
      std::string cmd = "localedef -i tr_TR -f UTF-8 '" + dir + "/tr_TR.UTF-8' >/dev/null 2>&1";
      std::filesystem::create_directories(dir);
      (void)std::system(cmd.c_str());
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    const char* old = std::setlocale(LC_ALL, nullptr);
    previous_ = old ? old : "C";
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  }
  ~TurkishLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

}  // namespace sweepio::testing
