// How many bytes this process has read from files so far (the kernel's
// count of read(2) and its kin, /proc/self/io "rchar"), for tests that show
// that a file is read no further than needed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kovra {

inline std::uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string word;
  std::uint64_t value = 0;
  while (io >> word >> value)
    if (word == "rchar:") return value;
  return 0;
}

}  // namespace kovra
