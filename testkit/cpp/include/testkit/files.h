// Temporary folders for tests.
#pragma once

#include <string>

namespace testkit {

// A new empty folder under the temp dir, "<tag>-XXXXXX"; the caller removes it.
std::string make_temp_dir(const std::string& tag);

// A new empty folder, removed with everything in it when this object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "sweepio-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to file(name), replacing it.
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testkit
