/*
 * Pins down, with exact strings, how unit descriptions become text and files, and where those
 * files may land. The first two tests render sections to text, the third checks the paths,
 * contents and modes that Files() derives from whole units, and the last checks how target() turns
 * a root and a path into a destination or an error. The tests share no state and can run in any
 * order.
 */
#include "internal/systemdunit/unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::systemdunit {
namespace {

// Repeated keys such as ExecStartPre stay separate lines in their given order, and values pass
// through verbatim: the "=" in the description, the quotes and ${ADDR} are neither escaped nor
// expanded.
TEST(SystemdunitRender, WritesSectionsInOrderWithOneEmptyLineBetween) {
  const Unit unit{
      "orvane-demo.service",
      {
          {"Unit",
           {{"Description", "demo: a unit = several sections"},
            {"After", "a.service b.service"}}},
          {"Service",
           {{"Type", "notify"},
            {"ExecStartPre", "-/sbin/modprobe overlay"},
            {"ExecStartPre", "/usr/bin/test -x /usr/local/bin/k3s"},
            {"ExecStart", "/usr/local/bin/k3s agent --server https://${ADDR}:${PORT}"},
            {"Environment", "\"A=b c\""}}},
          {"X-Empty", {}},
          {"Install", {{"WantedBy", "multi-user.target"}}},
      },
      {{"10-demo.conf", {{"Unit", {{"StartLimitIntervalSec", "0"}}}}}},
  };
  EXPECT_EQ(unit.Render(),
            "[Unit]\n"
            "Description=demo: a unit = several sections\n"
            "After=a.service b.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStartPre=-/sbin/modprobe overlay\n"
            "ExecStartPre=/usr/bin/test -x /usr/local/bin/k3s\n"
            "ExecStart=/usr/local/bin/k3s agent --server https://${ADDR}:${PORT}\n"
            "Environment=\"A=b c\"\n"
            "\n"
            "[X-Empty]\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The drop-in is absent from the unit's own text above and is rendered separately.
  EXPECT_EQ(unit.DropIns[0].Render(), "[Unit]\nStartLimitIntervalSec=0\n");
}

TEST(SystemdunitRender, EdgesOfTheText) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::string want;
  };
  // The empty line separates sections and never trails: Unit followed by an empty Install gives
  // one gap and then the bare header.
  const Case cases[] = {
      {"no sections", {}, ""},
      {"one empty section", {{"Unit", {}}}, "[Unit]\n"},
      {"empty section last", {{"Unit", {{"Description", "x"}}}, {"Install", {}}},
       "[Unit]\nDescription=x\n\n[Install]\n"},
      {"empty key and value", {{"Unit", {{"", ""}}}}, "[Unit]\n=\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderSections(c.sections), c.want) << c.name;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((DropIn{"x.conf", c.sections}.Render()), c.want) << c.name;
  }
}

TEST(SystemdunitFiles, EachUnitIsFollowedByItsDropIns) {
  const std::vector<Unit> units{
      {"a.service", {{"Unit", {{"Description", "a"}}}}, {}},
      {"b.service",
       {{"Unit", {{"Description", "b"}}}},
       {{"20-second.conf", {{"Unit", {{"After", "x"}}}}},
        {"10-first.conf", {{"Service", {{"Restart", "always"}}}}}}},
      {"c.timer", {}, {}},
  };
  // The doubled and trailing slashes must vanish from the resulting paths. Drop-ins keep their
  // given order, so 20-second.conf stays ahead of 10-first.conf, and a unit without sections still
  // yields a file, with empty content.
  const std::vector<File> files = Files("/etc//systemd/system/", units);
  struct Want {
    std::string path;
    std::string content;
  };
  const std::vector<Want> want{
      {"/etc/systemd/system/a.service", "[Unit]\nDescription=a\n"},
      {"/etc/systemd/system/b.service", "[Unit]\nDescription=b\n"},
      {"/etc/systemd/system/b.service.d/20-second.conf", "[Unit]\nAfter=x\n"},
      {"/etc/systemd/system/b.service.d/10-first.conf", "[Service]\nRestart=always\n"},
      {"/etc/systemd/system/c.timer", ""},
  };
  // A size mismatch has to end the test here, since the loop indexes both vectors.
  ASSERT_EQ(files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].Path, want[i].path) << i;
    EXPECT_EQ(files[i].Content, want[i].content) << i;
    EXPECT_EQ(files[i].Mode, 0644u) << i;
  }
  EXPECT_EQ(Files("units", {units[0]})[0].Path, "units/a.service");
}

TEST(SystemdunitTarget, MapsPathsIntoTheRootAndRefusesEscapes) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;  // the destination, or the error text
    bool fails;
  };
  // With an empty root the path must be absolute, and ".." cannot climb above "/", so "/../x"
  // becomes "/x". With a root, a relative path must stay strictly below it: "a/../../etc" reduces
  // to "../etc" and is refused, and so is ".", which names the root itself.
  const Case cases[] = {
      {"", "/etc/systemd/system/a.service", "/etc/systemd/system/a.service", false},
      {"", "/etc//systemd/./x/../a.service", "/etc/systemd/a.service", false},
      {"", "/../x", "/x", false},
      {"", "etc/x.service", "systemdunit: etc/x.service is not an absolute path", true},
      {"", "./etc/../x", "systemdunit: ./etc/../x is not an absolute path", true},
      {"/mnt/image", "/etc/systemd/system/a.service", "/mnt/image/etc/systemd/system/a.service",
       false},
      {"/mnt/image", "/../x", "/mnt/image/x", false},
      {"/mnt/image/", "etc/a.service", "/mnt/image/etc/a.service", false},
      {"image", "/a/../b", "image/b", false},
      {"/mnt/image", "../x", "systemdunit: ../x escapes root /mnt/image", true},
      {"/mnt/image", ".", "systemdunit: . escapes root /mnt/image", true},
      {"/mnt/image", "..", "systemdunit: .. escapes root /mnt/image", true},
      {"/mnt/image", "a/../../etc", "systemdunit: a/../../etc escapes root /mnt/image", true},
      {"/mnt/image", "./", "systemdunit: ./ escapes root /mnt/image", true},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = target(c.root, c.path);
    if (c.fails) {
      // The fatal checks guard what follows: an error is compared only after a failure, a value
      // only after success.
      ASSERT_FALSE(got.ok()) << c.root << " " << c.path;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << c.root << " " << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace orvane::systemdunit
