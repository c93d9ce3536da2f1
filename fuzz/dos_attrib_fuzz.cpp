// The value of user.DOSATTRIB: the first byte is the attribute byte to
// set, the rest the value found on the file. The codec: a value that holds
// attributes keeps them through an encoding of the same word; a new word
// reads back as written; a binary record keeps its length and every byte
// outside its attrib field. Then the host layer: the value stored on
// C:\ATTR.TXT, its attributes read (hidden, system and archive as decoded,
// none where nothing decodes),
// set to the attribute byte, and read back as set.
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform/files/dos_attrib.h"
#include "platform/files/host_fs.h"

using namespace kovra;
using kovra::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const int wanted = in.Byte() & (kDosReadOnlyBit | kDosHiddenBit | kDosSystemBit | kDosArchiveBit);
  const std::string value = in.Rest();
  const std::string shown = fuzz::Printable(value);

  std::uint32_t attrib = 0;
  const bool holds = DecodeDosAttrib(value, attrib);
  if (holds) {
    std::uint32_t again = 0;
    Check(DecodeDosAttrib(EncodeDosAttrib(value, attrib), again) && again == attrib,
          "the same word does not read back", shown);
  }
  const std::uint32_t other = attrib ^ 0x27;
  const std::string written = EncodeDosAttrib(value, other);
  std::uint32_t back = 0;
  Check(DecodeDosAttrib(written, back) && back == other, "a new word does not read back", shown);
  if (written.size() == value.size() && holds) {
    int changed = 0;
    for (std::size_t i = 0; i < value.size(); ++i) changed += written[i] != value[i];
    Check(changed <= 4, "more than the attrib field changed", shown);
  } else {
    Check(written.size() >= 3 && written.compare(0, 2, "0x") == 0, "neither kept nor text",
          shown + " -> " + fuzz::Printable(written));
  }

  const fuzz::Drives& drives = fuzz::FreshRun();
  const std::filesystem::path host = drives.c / "ATTR.TXT";
  fuzz::WriteHost(host, "x");
  if (setxattr(host.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) != 0) return 0;
  int read = -1;
  Check(HostGetAttributes("C:\\ATTR.TXT", read) == kDosOk, "the file cannot be read");
  const int stored = kDosHiddenBit | kDosSystemBit | kDosArchiveBit;
  // A value that holds no attributes counts as nothing stored: Samba then
  // reads none (the file is written without its owner's execute bit).
  Check((read & stored) == (holds ? static_cast<int>(attrib) & stored : 0),
        "attributes read other than decoded", shown);
  Check(HostSetAttributes("C:\\ATTR.TXT", wanted) == kDosOk, "attributes cannot be set", shown);
  Check(HostGetAttributes("C:\\ATTR.TXT", read) == kDosOk && read == wanted,
        "attributes read back other than set", shown + " " + std::to_string(read));
  HostSetAttributes("C:\\ATTR.TXT", 0);  // writable again for the next run's clean-up
  fuzz::CheckConfined();
  return 0;
}
