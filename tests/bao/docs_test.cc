// Every `bao` command line in the deployment guide and the plugin guides is
// one that the OpenBao tests ran against a real server: the tests record
// each command they run (tests/bao/bao_server.cc), and this test, which runs
// after them, matches each command of the guides against that record.
// Shell values in the guides ($SHA256, "$(... --version | cut ...)", NAME,
// ...) stand for any value; inline code that only names a command
// (`bao plugin register`) is not a command line.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bao/bao_server.h"

namespace orvane::bao {
namespace {

const char* const kGuides[] = {"docs/deploying-plugins.md", "docs/sshsig-auth-plugin.md",
                               "docs/atproto-auth-plugin.md"};

std::string escape(char c) {
  static const std::string special = "\\^$.|?*+()[]{}";
  return special.find(c) == std::string::npos ? std::string(1, c) : std::string("\\") + c;
}

// The index of the last character of the expansion that starts at line[i]
// ('$'): $NAME, ${NAME} or $(COMMAND) with its nested parentheses.
size_t expansionEnd(const std::string& line, size_t i) {
  if (i + 1 < line.size() && (line[i + 1] == '(' || line[i + 1] == '{')) {
    const char open = line[i + 1], close = open == '(' ? ')' : '}';
    int depth = 0;
    for (size_t j = i + 1; j < line.size(); ++j) {
      if (line[j] == open) ++depth;
      if (line[j] == close && --depth == 0) return j;
    }
    return line.size() - 1;
  }
  size_t j = i + 1;
  while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
  return j - 1;
}

// A command line of a guide as a pattern over the recorded command lines
// (the words joined by single spaces): quotes are removed, expansions and
// placeholders match any text.
std::string pattern(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  const std::string anything = "[^ ]+";
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      for (++i; i < line.size() && line[i] != '\''; ++i) word += escape(line[i]);
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '$') {
          i = expansionEnd(line, i);
          word += anything;
        } else {
          word += escape(line[i]);
        }
      }
    } else if (c == '$') {
      i = expansionEnd(line, i);
      word += anything;
    } else if (line.compare(i, 3, "...") == 0) {
      word += "[^ ]*";
      i += 2;
    } else {
      word += escape(c);
    }
  }
  if (inWord) words.push_back(word);
  std::string out;
  for (const std::string& w : words) {
    // A last word "..." stands for any further words.
    if (w == "[^ ]*") {
      out += "( .+)?";
      continue;
    }
    // An upper-case placeholder of a whole path segment or value: NAME.
    std::string text = std::regex_replace(w, std::regex("(^|/|=)[A-Z][A-Z_]+($|/)"), "$1[^ ]+$2");
    out += (out.empty() ? "" : " ") + text;
  }
  return out;
}

// The `bao` command lines of a guide: in its sh blocks (continuation lines
// joined, leading variable assignments dropped) and in its inline code.
std::vector<std::string> commandsOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines, out;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool inSh = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (l.rfind("```", 0) == 0) {
      inSh = !inSh && l == "```sh";
      continue;
    }
    if (inSh) {
      while (!l.empty() && l.back() == '\\' && i + 1 < lines.size()) {
        l.pop_back();
        l += lines[++i];
      }
      l = std::regex_replace(l, std::regex("^\\s*([A-Za-z_][A-Za-z_0-9]*=(\"[^\"]*\"|\\S*)\\s+)*"), "");
      l = std::regex_replace(l, std::regex("\\s+#.*$"), "");
      l = std::regex_replace(l, std::regex("\\s*;?\\s*(done|fi)?\\s*$"), "");
      if (l.rfind("bao ", 0) == 0) out.push_back(std::regex_replace(l, std::regex("\\s+"), " "));
      continue;
    }
    // Inline code that is only a command's name (`bao plugin register`)
    // names it; with arguments it is a command line.
    static const std::regex inlineCode("`(bao [^`]+)`"), nameOnly("bao( [a-z]+)+");
    for (std::sregex_iterator m(l.begin(), l.end(), inlineCode), end; m != end; ++m) {
      if (!std::regex_match((*m)[1].str(), nameOnly)) out.push_back((*m)[1]);
    }
  }
  return out;
}

// The test programs whose commands the guides show: the check is made only
// when all of them ran (ctest -L openbao), not after a selection of tests.
const char* const kRecorders[] = {"bao_sshsig_test", "bao_declarative_test", "bao_upgrade_test",
                                  "bao_version_test"};

TEST(OpenBaoGuides, EveryBaoCommandInTheGuidesIsOneTheTestsRan) {
  if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here: no test ran a bao command";
  std::ifstream log(ORVANE_BAO_COMMAND_LOG);
  std::set<std::string> ran, programs;
  for (std::string l; std::getline(log, l);) {
    const size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    programs.insert(l.substr(0, tab));
    ran.insert(l.substr(tab + 1));
  }
  for (const char* program : kRecorders) {
    if (programs.count(program) == 0) {
      GTEST_SKIP() << program << " ran no bao command this run (" << ORVANE_BAO_COMMAND_LOG
                   << "): run all of ctest -L openbao to check the guides";
    }
  }
  int checked = 0;
  for (const char* guide : kGuides) {
    for (const std::string& command : commandsOf(std::string(ORVANE_SOURCE_DIR) + "/" + guide)) {
      ++checked;
      const std::regex want(pattern(command));
      bool found = false;
      for (const std::string& r : ran) {
        if (std::regex_match(r, want)) {
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << guide << ": no test ran `" << command << "` (pattern " << pattern(command) << ")";
    }
  }
  EXPECT_GT(checked, 20) << "the guides' commands were not found";
  std::printf("%d bao command lines of the guides checked against %zu recorded\n", checked, ran.size());
}

// The pattern of a guide's line against lines the tests record.
TEST(OpenBaoGuides, PatternsMatchRecordedLinesAsTheShellWouldRunThem) {
  struct Case {
    std::string guide, recorded;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"bao plugin register -sha256=\"$SHA256\" -version=\"$(sshsig-auth-plugin --version | cut -d' ' -f2)\" "
       "auth sshsig-auth-plugin",
       "bao plugin register -sha256=ab12 -version=v0.2.0 auth sshsig-auth-plugin", true},
      {"bao plugin register -sha256=\"$SHA256\" auth sshsig-auth-plugin",
       "bao plugin register -sha256=ab12 -env=X=1 auth sshsig-auth-plugin", false},
      {"bao write auth/atproto/config client_name=\"Example cluster\"",
       "bao write auth/atproto/config client_name=Example cluster", true},
      {"bao read auth/sshsig/role/NAME", "bao read auth/sshsig/role/web-01", true},
      {"bao auth enable -path=sshsig sshsig-auth-plugin",
       "bao auth enable -path=sshsig2 sshsig-auth-plugin", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::regex_match(c.recorded, std::regex(pattern(c.guide))), c.matches)
        << c.guide << " | " << c.recorded << " | " << pattern(c.guide);
  }
}

}  // namespace
}  // namespace orvane::bao
