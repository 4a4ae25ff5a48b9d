// Starts a plugin binary the way the host does and reads its handshake.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::pluginhost {

struct Handshake {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string serverCertDer;  // empty without TLS
};

// Parses and checks one handshake line, with the host's messages.
base::Result<Handshake> ParseHandshake(const std::string& line);

class PluginProcess {
 public:
  // Starts path with args and exactly env. Standard error is inherited;
  // standard output is read for the handshake and then discarded.
  //
  // With a root, path names the program inside it, and the plugin runs
  // chrooted there in a mount namespace of its own, with socketDir bound in
  // at the same path so that both sides reach each other's sockets (this
  // needs CAP_SYS_ADMIN).
  static base::Result<std::unique_ptr<PluginProcess>> Start(const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            const std::string& root = "",
                                                            const std::string& socketDir = "");
  ~PluginProcess();

  // Waits for the first stdout line (until ctx ends).
  base::Result<std::string> readLine(const base::Context& ctx);
  // Discards further output in the background.
  void drain();

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the exit; returns the wait status, or an error
  // when the process is still running.
  base::Result<int> waitExit(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;
  std::thread drainer_;
};

// The thread that starts plugin processes. A plugin's parent-death signal
// (PR_SET_PDEATHSIG) fires when the thread that forked it ends, so a plugin
// is started from this thread, which lives as long as the host, and never
// from the request that found the plugin gone.
class ForkThread {
 public:
  ForkThread();
  ~ForkThread();
  ForkThread(const ForkThread&) = delete;
  ForkThread& operator=(const ForkThread&) = delete;

  // Runs fn on the thread; returns once it has run. One caller at a time.
  void run(const std::function<void()>& fn);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvane::pluginhost
