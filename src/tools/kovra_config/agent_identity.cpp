/*
 * Decides whether an open file is an ELF program that carries the agent's note. CarriesAgentNote
 * checks the file's kind, magic, byte order and class and picks the 32-bit or 64-bit layout; the
 * template then walks the section table and hands the note sections to the parser. Offsets and
 * sizes from the file are checked before use, and a file that does not fit gives false, with no
 * separate error.
 */
#include "tools/kovra_config/agent_identity.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/agent_note.h"

namespace kovra::config {

namespace {

// Bounds that no agent comes near; a file beyond them is not looked into.
constexpr std::uint64_t kMostSections = 4096;
constexpr std::uint64_t kLargestNoteSection = 1 << 16;

// Loops because pread may deliver less than asked. The end of the file counts as failure, so true
// means that all bytes are there. The descriptor's own position does not move.
bool ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size) {
  char* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. The 64-bit type keeps a 32-bit size near its
// maximum from wrapping to 0.
std::uint64_t Align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The notes of one note section: is the agent's among them?
bool NotesHoldAgentNote(const std::string& notes) {
  const std::uint64_t nameSize = sizeof kAgentNoteName;
  const std::uint64_t descriptorSize = sizeof kAgentNoteDescriptor;
  std::uint64_t at = 0;
  while (at + 12 <= notes.size()) {
    std::uint32_t header[3];
    std::memcpy(header, notes.data() + at, sizeof header);
    std::uint64_t nameAt = at + 12;
    std::uint64_t descriptorAt = nameAt + Align4(header[0]);
    std::uint64_t next = descriptorAt + Align4(header[1]);
    // The sizes come from the file. This check keeps both comparisons below within the buffer.
    if (next > notes.size()) return false;
    if (header[0] == nameSize && header[1] == descriptorSize && header[2] == kAgentNoteType &&
        std::memcmp(notes.data() + nameAt, kAgentNoteName, nameSize) == 0 &&
        std::memcmp(notes.data() + descriptorAt, kAgentNoteDescriptor, descriptorSize) == 0)
      return true;
    at = next;
  }
  return false;
}

template <typename Header, typename Section>
bool SectionsHoldAgentNote(int fd, std::uint64_t fileSize) {
  Header header;
  if (!ReadAt(fd, 0, &header, sizeof header)) return false;
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return false;
  if (header.e_shentsize != sizeof(Section) || header.e_shnum == 0 || header.e_shnum > kMostSections)
    return false;
  const std::uint64_t tableSize = std::uint64_t{header.e_shnum} * sizeof(Section);
  // The subtraction comes after the first comparison, so it cannot go below zero, and no sum of
  // two values from the file can overflow.
  if (header.e_shoff > fileSize || tableSize > fileSize - header.e_shoff) return false;
  std::vector<Section> sections(header.e_shnum);
  if (!ReadAt(fd, header.e_shoff, sections.data(), tableSize)) return false;
  for (const Section& section : sections) {
    if (section.sh_type != SHT_NOTE || section.sh_size == 0 || section.sh_size > kLargestNoteSection)
      continue;
    if (section.sh_offset > fileSize || section.sh_size > fileSize - section.sh_offset) continue;
    std::string notes(section.sh_size, '\0');
    if (ReadAt(fd, section.sh_offset, notes.data(), notes.size()) && NotesHoldAgentNote(notes))
      return true;
  }
  return false;
}

}  // namespace

bool CarriesAgentNote(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  // Notes are in the file's own byte order; the agent is built for this host.
  const bool littleEndian = std::endian::native == std::endian::little;
  if (ident[EI_DATA] != (littleEndian ? ELFDATA2LSB : ELFDATA2MSB)) return false;
  if (ident[EI_CLASS] == ELFCLASS64) return SectionsHoldAgentNote<Elf64_Ehdr, Elf64_Shdr>(fd, fileSize);
  if (ident[EI_CLASS] == ELFCLASS32) return SectionsHoldAgentNote<Elf32_Ehdr, Elf32_Shdr>(fd, fileSize);
  return false;
}

}  // namespace kovra::config
