// The mark by which a program file shows that it is the wstender agent with
// a preview mode: an ELF note of the agent's own, in a note section of the
// executable. kovra-config preview starts only a program whose file carries
// it; a text that merely contains these bytes (a script, a data file) is no
// ELF note, and no other program has a note of this name and type.
#pragma once

#include <cstdint>

namespace kovra {

// One ELF note: the sizes and the type, then the name and the descriptor,
// each padded to a multiple of 4 bytes.
struct AgentNote {
  std::uint32_t nameSize;
  std::uint32_t descriptorSize;
  std::uint32_t type;
  char name[8];
  char descriptor[20];
};

inline constexpr const char kAgentNoteSection[] = ".note.kovra.agent";
inline constexpr const char kAgentNoteName[] = "Kovra";               // 6 bytes with its zero
inline constexpr std::uint32_t kAgentNoteType = 0x4B560001;           // "KV", note 1
inline constexpr const char kAgentNoteDescriptor[] = "wstender preview 1";  // 19 bytes with its zero

inline constexpr AgentNote kAgentNoteValue = {
    sizeof kAgentNoteName, sizeof kAgentNoteDescriptor, kAgentNoteType,
    {'K', 'o', 'v', 'r', 'a', '\0', '\0', '\0'},
    {'w', 's', 't', 'e', 'n', 'd', 'e', 'r', ' ', 'p', 'r', 'e', 'v', 'i', 'e', 'w', ' ', '1', '\0', '\0'}};

}  // namespace kovra
