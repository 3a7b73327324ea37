// Shared by the tests of both devices: every call that takes a path or a command, each given a
// text with a NUL in it, which the phone or the server would read only up to the NUL.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "interactive_io.h"
#include "quarnel/adb_device.h"

namespace quarnel::testing {

// Refuses each call, before anything is sent, as holding a NUL byte. `phone_file` names a file
// on the phone, `folder` a folder of the computer's for a local file. A push that went through
// would leave the phone a file "/sdcard/n", which the caller looks for.
inline void expect_nul_texts_refused(ADBDevice& d, const std::string& phone_file,
                                     const std::string& folder) {
  const std::string cut("/sdcard/n\0x", 11);
  std::ofstream(folder + "/notes.txt") << "not an apk";
  // Opened as notes.txt, it would pass the extension check as a whole.
  const std::string apk = folder + "/notes.txt" + std::string("\0.apk", 5);
  auto done = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  struct Row {
    const char* what;
    std::function<Result<void>()> call;
  };
  const std::vector<Row> rows = {
      {"stat", [&] { return done(d.stat(cut)); }},
      {"list", [&] { return done(d.list(cut)); }},
      {"pull",
       [&] {
         BufferSink sink;
         return d.pull(phone_file + std::string("\0x", 2), sink);
       }},
      {"push",
       [&] {
         TextSource source("data");
         return d.push(source, cut);
       }},
      {"extended stat", [&] { return done(d.stat_extended(cut)); }},
      {"install", [&] { return d.install(apk, std::nullopt); }},
      {"a command",
       [&] { return done(d.shell_command(std::string("echo a\0b", 8), nullptr, nullptr)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto refused = row.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ADBError::Kind::IOError) << refused.error().display();
    EXPECT_NE(refused.error().display().find("holds a NUL byte"), std::string::npos)
        << refused.error().display();
  }
}

}  // namespace quarnel::testing
