// Whether an open program file is the wstender agent: an ELF executable
// whose note sections hold the agent's own note (platform/agent_note.h).
// Only the ELF headers and the note sections are read, never the whole file.
#pragma once

namespace kovra::config {

bool CarriesAgentNote(int fd);

}  // namespace kovra::config
