// A static program names no program interpreter and no shared library: one
// dynamic dependency slipping back in would stop it in a root without that
// library (a distroless or musl image).
#include <gtest/gtest.h>

#include "tests/static/elf.h"

namespace orvane {
namespace {

TEST(StaticPrograms, NoInterpreterAndNoSharedLibraries) {
  for (const char* program : {ORVANE_NODE, SSHSIG_PLUGIN, ATPROTO_PLUGIN}) {
    testing::Linkage l = testing::readLinkage(program);
    EXPECT_EQ(l.error, "") << program;
    EXPECT_EQ(l.interpreter, "") << program;
    EXPECT_EQ(l.needed, 0) << program;
  }
}

}  // namespace
}  // namespace orvane
