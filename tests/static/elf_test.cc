// A static program names no program interpreter and no shared library: one
// dynamic dependency slipping back in would stop it in a root without that
// library (a distroless or musl image).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

// What readelf -l and readelf -d would show: the interpreter and the NEEDED
// entries ("" and none for a static program).
struct Linkage {
  std::string error;
  std::string interpreter;
  int needed = 0;
};

Linkage readLinkage(const std::string& path) {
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

TEST(StaticPrograms, NoInterpreterAndNoSharedLibraries) {
  for (const char* program : {ORVANE_NODE, SSHSIG_PLUGIN, ATPROTO_PLUGIN}) {
    Linkage l = readLinkage(program);
    EXPECT_EQ(l.error, "") << program;
    EXPECT_EQ(l.interpreter, "") << program;
    EXPECT_EQ(l.needed, 0) << program;
  }
}

}  // namespace
}  // namespace orvane
