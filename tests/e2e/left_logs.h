// The server of the tests of kovra-config report and flush: item 4 installs
// one file (an activity event), item 6 has no master copy (an error event);
// every workstation of group DEFAULT gets both.
#pragma once

#include "e2e/harness.h"

namespace kovra::e2e {

inline void WriteWordAndMissingSource(const Sandbox& box) {
  box.WriteAgentPrograms();
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"),
                          MakeProgram(6, "Missing Source", "F:\\NOPE", "C:\\NOPE")});
  box.WriteFileList(4, "Word", {MakeListEntry("README.TXT", UpdateByDate, 0x20)});
  box.WriteFileList(6, "Missing Source", {MakeListEntry("A.TXT", UpdateByDate, 0x20)});
  box.WriteFile("F:\\MASTER\\WORD\\README.TXT", "read me\r\n");
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 6})});
}

}  // namespace kovra::e2e
