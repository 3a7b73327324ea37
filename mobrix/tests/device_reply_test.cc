// How a device service's reply dictionary becomes a result or a MobrixError.
#include <gtest/gtest.h>

#include "mobrix/connection.h"
#include "test_support.h"

namespace mobrix {
namespace {

using plist::Dictionary;

// Error names match case-sensitively, and an integer Error falls back to a string ErrorString. A
// string ErrorDescription is appended in parentheses. InternalError takes DetailedError or "No
// context". "Canceled by user" outranks the developer-mode text. An Error key wins over Status
// Complete.
TEST(DeviceReplyTest, ErrorRepliesMapToTheirVariants) {
  const std::vector<std::pair<Dictionary, std::string>> cases = {
      {{{"Error", "DeviceLocked"}}, "DeviceLocked"},
      {{{"Error", "deviceLocked"}}, R"(UnknownErrorType("deviceLocked"))"},
      {{{"Error", "GetProhibited"}, {"Value", "ignored"}}, "GetProhibited"},
      {{{"Error", "InvalidHostID"}}, "InvalidHostID"},
      {{{"Error", "SessionInactive"}}, "SessionInactive"},
      {{{"Error", "MalformedCommand"}}, "MalformedCommand"},
      {{{"Error", "UnsupportedWatchKey"}}, "UnsupportedWatchKey"},
      {{{"Error", "Foo"}, {"ErrorDescription", "bar"}}, R"~(UnknownErrorType("Foo (bar)"))~"},
      {{{"Error", "Foo"}, {"ErrorDescription", 5}}, R"(UnknownErrorType("Foo"))"},
      {{{"Error", 7}, {"ErrorString", "GetProhibited"}}, "GetProhibited"},
      {{{"Error", 7}}, R"(UnknownErrorType("7"))"},
      {{{"Error", -3}}, R"(UnknownErrorType("-3"))"},
      {{{"Error", 7}, {"ErrorString", 8}}, R"(UnknownErrorType("7"))"},
      {{{"Error", "InternalError"}}, R"(InternalError("No context"))"},
      {{{"Error", "InternalError"}, {"DetailedError", "disk full"}},
       R"(InternalError("disk full"))"},
      {{{"Error", "InternalError"},
        {"DetailedError", "Error: There is no matching entry in the device map for: x"}},
       "ImageNotMounted"},
      {{{"Error", "The operation failed. NSDebugDescription=Canceled by user."}}, "CanceledByUser"},
      {{{"Error", "x Developer mode is not enabled. NSDebugDescription=Canceled by user."}},
       "CanceledByUser"},
      {{{"Error", "Developer mode is not enabled."}}, "DeveloperModeNotEnabled"},
      {{{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad signature"}},
       R"(ApplicationVerificationFailed("bad signature"))"},
      {{{"Error", "ApplicationVerificationFailed"}},
       R"(ApplicationVerificationFailed("No context"))"},
      {{{"Status", "Complete"}, {"Error", "Foo"}}, R"(UnknownErrorType("Foo"))"},
  };
  // The expected text doubles as the failure message, so a case that unexpectedly succeeds names
  // itself.
  for (const auto& [reply, text] : cases) {
    auto result = check_device_reply(reply);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().debug_text(), text);
  }
}

// A Boolean Error is neither string nor integer: the call fails with UnexpectedResponse and writes
// exactly one error-level record to the mobrix logger, naming the value.
TEST(DeviceReplyTest, ErrorOfAnotherTypeLogsOneErrorRecord) {
  testing::LogCapture log("mobrix");
  auto result = check_device_reply({{"Error", true}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_text(),
            R"(UnexpectedResponse("error value is not a string or integer"))");
  ASSERT_EQ(log.count(spdlog::level::err), 1u);
  EXPECT_EQ(log.records().back().text,
            "Error is not a string or integer from read_plist: Boolean(true)");
}

// A reply without an Error key passes through equal to its input, Status included.
TEST(DeviceReplyTest, ReplyWithoutErrorIsReturnedUnchanged) {
  Dictionary reply{{"Value", "iPhone"}, {"Status", "Complete"}};
  auto result = check_device_reply(reply);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, reply);
}

// Frame lengths are four big-endian bytes: 0x00 0x00 0x01 0x2C decodes to 300. check_frame_length
// accepts up to kMaxFrameBody, which the error text shows is 33554432 (32 MiB).
TEST(FrameCodecTest, LengthIsBigEndianAndBounded) {
  EXPECT_EQ(encode_frame_length(0x0102A0FF), (std::array<std::uint8_t, 4>{0x01, 0x02, 0xA0, 0xFF}));
  const std::array<std::uint8_t, 4> bytes{0x00, 0x00, 0x01, 0x2C};
  EXPECT_EQ(decode_frame_length(bytes), 300u);
  EXPECT_EQ(*check_frame_length(0), 0u);
  EXPECT_EQ(*check_frame_length(Mobrix::kMaxFrameBody), Mobrix::kMaxFrameBody);
  EXPECT_FALSE(check_frame_length(Mobrix::kMaxFrameBody + 1));
  EXPECT_EQ(
      check_frame_length(0xFFFFFFFF).error().debug_text(),
      R"(UnexpectedResponse("device frame of 4294967295 bytes exceeds the limit of 33554432 bytes"))");
}

}  // namespace
}  // namespace mobrix
