// Peer bytes read as sync replies (listings, file data, failures) and as the text answers of
// stat and remount: any bytes give a result or an error, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "quarnel/models/adb_stat_extended_response.h"
#include "quarnel/models/maintenance.h"
#include "quarnel/models/sync.h"

namespace {

class BytesInput final : public quarnel::SyncInput {
 public:
  explicit BytesInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  quarnel::Result<void> read_exact(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size() - at_)
      return quarnel::fail(quarnel::ADBError::io(quarnel::IoErrorKind::UnexpectedEof, "end"));
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (auto unknown : {quarnel::UnknownSyncRecord::Skip, quarnel::UnknownSyncRecord::Fail}) {
    BytesInput input(bytes);
    auto entries = quarnel::read_sync_listing(input, unknown);
    if (entries) {
      for (const auto& e : *entries)
        if (e.kind > 7 || e.permissions > 0777) __builtin_trap();
    }
  }
  for (auto wording :
       {quarnel::SyncFileReader::Wording::Usb, quarnel::SyncFileReader::Wording::Server}) {
    BytesInput input(bytes);
    quarnel::SyncFileReader reader(input, wording);
    uint8_t piece[8192];
    size_t total = 0;
    for (;;) {
      auto n = reader.read(piece);
      if (!n || *n == 0) break;
      total += *n;
      if (total > size) __builtin_trap();
    }
  }
  (void)quarnel::AdbStatExtendedResponse::parse(bytes);
  (void)quarnel::RemountInfo::parse_output(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
