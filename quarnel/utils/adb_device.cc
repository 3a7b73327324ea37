// The operations whose bodies the device interface gives every kind of device.
#include "quarnel/adb_device.h"

#include "models/service_answer.h"
#include "quarnel/models/shell_words.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

// What a one-line command printed, up to kMaxServiceAnswer bytes: past it the write fails,
// which ends the command, so that a phone cannot fill memory with it.
class AnswerSink final : public ByteSink {
 public:
  IoResult write_all(std::span<const uint8_t> data) override {
    if (data.size() > kMaxServiceAnswer - bytes_.size()) {
      overflowed_ = true;
      return support::unexpected(IoError::make(IoErrorKind::Other, "answer too long"));
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  // The command's result, or the refusal of a too long answer, which comes first.
  Result<std::vector<uint8_t>> result(Result<std::optional<uint8_t>> status) {
    if (overflowed_) return fail(service_answer_too_long());
    if (!status) return fail(status.error());
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  bool overflowed_ = false;
};

}  // namespace

Result<std::optional<AdbStatExtendedResponse>> ADBDevice::stat_extended(std::string_view path) {
  if (auto r = check_no_nul("phone path", path); !r) return fail(r.error());
  // Quoted, and after "--", so that the path is one file name whatever it holds.
  AnswerSink out;
  auto answer = out.result(shell_command("stat -- " + shell_quote(path), &out, nullptr));
  if (!answer) return fail(answer.error());
  return AdbStatExtendedResponse::parse(*answer);
}

Result<std::vector<uint8_t>> ADBDevice::run_activity(std::string_view package,
                                                     std::string_view activity) {
  if (auto ok = check_activity(package, activity); !ok) return fail(ok.error());
  // Quoted: an inner class's "$" ("ui.Main$Inner") would start a parameter to the shell.
  const std::string p(package);
  AnswerSink out;
  return out.result(shell_command(
      "am start " + shell_quote(p + "/" + p + "." + std::string(activity)), &out, nullptr));
}

}  // namespace quarnel
