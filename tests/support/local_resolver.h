// A name server of a test's own: dnsmasq on a free loopback port that
// answers the records it is given and forwards nothing. Names outside them
// do not exist: every other name, or every other name in the domain it is
// told it holds. It logs every query, so that a test can tell that the
// program it started asked this server and no other (the program is pointed
// here with net::kNameserversVariable). Needs root, as dnsmasq drops its
// privileges; start() says so otherwise.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"
#include "tests/support/free_port.h"

namespace orvane::testing {

struct LocalZone {
  // TXT records: a name and the strings of its record.
  std::vector<std::pair<std::string, std::vector<std::string>>> txt;
  // Lines of a hosts file, answered for A and AAAA queries.
  std::string hosts;
  // The domain it holds (unknown names there do not exist); empty: every
  // name it has no record for does not exist.
  std::string domain;
};

class LocalResolver {
 public:
  // dir holds the server's files.
  static base::Result<std::unique_ptr<LocalResolver>> start(const std::string& dir, const LocalZone& zone) {
    if (::geteuid() != 0) return base::Error::New("a local name server needs root (dnsmasq drops privileges)");
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return base::Error::New("/usr/sbin/dnsmasq is not installed");
    auto r = std::unique_ptr<LocalResolver>(new LocalResolver());
    r->log_ = dir + "/dnsmasq-queries.log";
    const std::string pidFile = dir + "/dnsmasq.pid";
    std::vector<std::string> args = {"--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--user=root", "--log-queries",
                                     "--log-facility=" + r->log_, "--pid-file=" + pidFile,
                                     zone.domain.empty() ? "--address=/#/" : "--local=/" + zone.domain + "/"};
    if (!zone.hosts.empty()) {
      std::ofstream(dir + "/hosts") << zone.hosts;
      args.push_back("--addn-hosts=" + dir + "/hosts");
    }
    for (const auto& [name, strings] : zone.txt) {
      std::string record = "--txt-record=" + name;
      for (const std::string& s : strings) record += "," + s;
      args.push_back(record);
    }
    // The free port is found by binding it, then handed to dnsmasq; another
    // program may take it in between, so a few ports are tried. dnsmasq
    // goes to the background and its first process exits.
    base::ProcessOptions quiet;
    quiet.stdoutMode = base::Stream::Null;
    quiet.stderrMode = base::Stream::Null;
    base::Error last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r->port_ = freePort(SOCK_DGRAM);
      std::vector<std::string> withPort = args;
      withPort.push_back("--port=" + std::to_string(r->port_));
      last = base::RunProcess(base::Context::Background(), "/usr/sbin/dnsmasq", withPort, quiet).error;
      if (!last) {
        std::ifstream(pidFile) >> r->pid_;
        if (r->pid_ > 0) return r;
      }
    }
    if (!last) last = base::Error::New("no process id in " + pidFile);
    return base::Error::Wrap("dnsmasq did not start: ", last);
  }
  // TXT records as (name, text), every other name not existing.
  static base::Result<std::unique_ptr<LocalResolver>> start(
      const std::string& dir, const std::vector<std::pair<std::string, std::string>>& txt) {
    LocalZone zone;
    for (const auto& [name, text] : txt) zone.txt.push_back({name, {text}});
    return start(dir, zone);
  }
  ~LocalResolver() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  LocalResolver(const LocalResolver&) = delete;
  LocalResolver& operator=(const LocalResolver&) = delete;

  // host:port, as net::kNameserversVariable takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The names asked so far.
  std::set<std::string> queries() const {
    std::set<std::string> names;
    std::ifstream in(log_);
    static const std::regex query(R"(query\[[A-Z0-9]+\] (\S+) from )");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, query)) names.insert(m[1]);
    }
    return names;
  }

 private:
  LocalResolver() = default;

  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace orvane::testing
