// What readelf -h, -l and -d would show of a program: its machine, its
// program interpreter and its NEEDED entries ("" and none for a static
// program).
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::testing {

struct Linkage {
  std::string error;
  int machine = 0;  // e_machine: EM_X86_64, EM_AARCH64
  std::string interpreter;
  int needed = 0;
};

inline Linkage readLinkage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string elf = ss.str();
  Linkage out;
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh || elf.compare(0, SELFMAG, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
    out.error = "not a 64-bit ELF file";
    return out;
  }
  std::memcpy(&eh, elf.data(), sizeof eh);
  out.machine = eh.e_machine;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
    if (at + sizeof ph > elf.size()) {
      out.error = "program headers out of the file";
      return out;
    }
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) out.interpreter = elf.substr(ph.p_offset, ph.p_filesz);
    if (ph.p_type != PT_DYNAMIC) continue;
    for (size_t d = ph.p_offset; d + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; d += sizeof(Elf64_Dyn)) {
      Elf64_Dyn dyn;
      std::memcpy(&dyn, elf.data() + d, sizeof dyn);
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag == DT_NEEDED) ++out.needed;
    }
  }
  return out;
}

}  // namespace orvane::testing
