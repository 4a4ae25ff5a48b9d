// Scratch directories, stand-in programs, environment guards and a log
// capture shared by the host setup tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"
#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"

namespace orvane::nodehost_test {

using ::orvane::testing::EnvVar;
using ::orvane::testing::exists;
using ::orvane::testing::modeOf;
using ::orvane::testing::readFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::writeFile;

// A shell script stand-in for a program.
inline void writeScript(const std::string& p, const std::string& body) {
  writeFile(p, "#!/bin/sh\n" + body, 0755);
}

// Lines of a file, without their line feeds.
inline std::vector<std::string> readLines(const std::string& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A logger whose records are kept without their time, from "level=" on.
struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  base::Logger logger{[l = lines](std::string_view line) {
                        std::string s(line);
                        size_t at = s.find("level=");
                        if (at != std::string::npos) s.erase(0, at);
                        if (!s.empty() && s.back() == '\n') s.pop_back();
                        l->push_back(s);
                      },
                      [] { return std::chrono::system_clock::time_point{}; }};
};

// The defaults, with every path the tests touch moved under dir.
inline nodeagent::Config scratchConfig(const std::string& dir) {
  nodeagent::Config c;
  c.NodeDir = dir + "/node";
  c.K3sDataDir = dir + "/k3s";
  c.CNIConfDir = dir + "/cni/net.d";
  c.CNIBinDir = dir + "/cni/bin";
  c.K3sPath = dir + "/bin/k3s";
  c.MeshdPath = dir + "/bin/orvane-meshd";
  c.HostnamePath = dir + "/hostname";
  c.NodeBinaryPath = dir + "/bin/orvane-node";
  c.ConfigPath = dir + "/join.json";
  return nodeagent::WithDefaults(c);
}

}  // namespace orvane::nodehost_test
