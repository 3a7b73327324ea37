/*
 * Makes uniquely named temporary folders with mkdtemp. TempDir owns one for its lifetime, writes
 * and reads files in it, and removes it with its contents when destroyed.
 */
#include "testkit/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

std::string make_temp_dir(const std::string& tag) {
  // mkdtemp fills in the trailing XXXXXX in place, so pattern becomes the path.
  std::string pattern = std::filesystem::temp_directory_path() / (tag + "-XXXXXX");
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

TempDir::TempDir(const std::string& tag) : path_(make_temp_dir(tag)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error is ignored so that the destructor cannot throw.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testkit
