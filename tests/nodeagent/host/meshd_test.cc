// install-meshd against a real local HTTP server, with the pause between
// attempts recorded instead of waited.
#include "internal/nodeagent/meshd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "tests/nodeagent/host/support.h"
#include "tests/support/env_var.h"
#include "tests/support/guarded.h"
#include "tests/support/test_https.h"
#include "tests/support/test_server.h"

namespace orvane::nodeagent {
namespace {

using namespace orvane::nodehost_test;
using orvane::testing::Guarded;
using orvane::testing::HTTPRequest;
using orvane::testing::HTTPResponse;
using orvane::testing::RawEnd;
using orvane::testing::TestServer;
using std::chrono::nanoseconds;

// What the download origin answers.
struct HTTPAnswer {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
};

// Answers every path of a plain server on loopback with answer(target).
void answerEveryPath(TestServer& server, std::function<HTTPAnswer(const std::string&)> answer) {
  // The answer is worked out anew for each request, so a test can change what the server says
  // between two downloads.
  server.handleOtherPaths([answer = std::move(answer)](const HTTPRequest& req) {
    const HTTPAnswer a = answer(req.target);
    HTTPResponse r{a.status, a.body, {}};
    if (!a.location.empty()) r.headers.emplace_back("Location", a.location);
    return r;
  });
}

// Sends bytes as the whole answer to /x, then closes.
void answerRaw(TestServer& server, std::string bytes) {
  server.handleRaw("", "/x", [bytes = std::move(bytes)](const HTTPRequest&, orvane::testing::https::Connection& c) {
    // The status line and headers are part of bytes too, so a test can declare a length that does
    // not match what follows or leave the framing unfinished.
    c.writeAll(bytes);
    return RawEnd::Close;
  });
}

// The targets asked for so far, in order.
std::vector<std::string> targets(const TestServer& server) {
  std::vector<std::string> out;
  for (const HTTPRequest& r : server.requests()) out.push_back(r.target);
  return out;
}

// SHA-256 of "abc".
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class MeshdInstall : public ::testing::Test {
 protected:
  // The order matters: path() contains the pin, so url_ and the redirect target can be set only
  // once the digest of the good file is known.
  void SetUp() override {
    answerEveryPath(server_, [this](const std::string& p) {
      // The Location is a bare path without an origin, so the client has to resolve it against the
      // address it asked.
      if (p == "/moved") return HTTPAnswer{302, "see elsewhere", movedTo_.get()};
      return answer_.get();
    });
    cfg_ = scratchConfig(dir_.path());
    cfg_.MeshdPath = dir_ / "usr/local/bin/orvane-meshd";
    writeFile(dir_ / "good", kGood);
    base::Result<std::string> digest = fileSHA256(dir_ / "good");
    ASSERT_TRUE(digest.ok());
    pin_ = *digest;
    // Both architectures get the same pin, so the tests give the same result on either kind of
    // machine.
    cfg_.Meshd = MeshdPin{server_.address(), {{"x86_64", pin_}, {"aarch64", pin_}}};
    url_ = server_.address() + path();
    movedTo_.set(path());
  }

  std::string path() const { return "/downloads/" + pin_ + "/orvane-meshd-" + meshdArch(); }

  base::Error install(const base::Context& ctx = base::Context::Background()) {
    // The fake pause returns the context's error. While the context is live that is no error and
    // the next attempt follows at once; after a cancel it ends the retries.
    return InstallMeshdWithPause(ctx, cfg_, log_.logger,
                                 {.sleep = [this](const base::Context& c, nanoseconds d) {
                                   pauses_.push_back(d);
                                   return c.err();
                                 }});
  }

  // Names in the daemon's directory other than the daemon itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "usr/local/bin")) {
      if (e.path().filename() != "orvane-meshd") out.push_back(e.path().filename());
    }
    return out;
  }

  const std::string kGood = "orvane-meshd v1\n";
  // What the server answers, and where /moved points; tests change them.
  Guarded<HTTPAnswer> answer_{HTTPAnswer{200, kGood, ""}};
  Guarded<std::string> movedTo_;
  TestServer server_{{.tls = false}};
  TempDir dir_;
  Config cfg_;
  std::string pin_;
  std::string url_;
  LogCapture log_;
  std::vector<nanoseconds> pauses_;
};

TEST_F(MeshdInstall, InstallsAMatchingDownloadExecutable) {
  ASSERT_FALSE(install());
  EXPECT_EQ(targets(server_), std::vector<std::string>{path()});
  EXPECT_EQ(readFile(cfg_.MeshdPath), kGood);
  EXPECT_EQ(modeOf(cfg_.MeshdPath), 0755u);
  EXPECT_EQ(*fileSHA256(cfg_.MeshdPath), pin_);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(*log_.lines, std::vector<std::string>{"level=INFO msg=\"installed orvane-meshd\" sha256=" +
                                                  pin_ + " arch=" + meshdArch() + " url=" + url_});
}

TEST_F(MeshdInstall, TrailingSlashesOfTheOriginAreDropped) {
  // The request path starts with its own slash, so without trimming the target would begin with
  // three slashes and differ from path().
  cfg_.Meshd->DownloadBase += "//";
  ASSERT_FALSE(install());
  EXPECT_EQ(targets(server_), std::vector<std::string>{path()});
}

TEST_F(MeshdInstall, AMatchingExecutableIsLeftAloneWithoutARequest) {
  // Mode 0700 differs from the 0755 of a fresh install. Finding it unchanged shows that the file
  // was neither replaced nor given a new mode.
  writeFile(cfg_.MeshdPath, kGood, 0700);
  ASSERT_FALSE(install());
  EXPECT_TRUE(targets(server_).empty());
  EXPECT_EQ(modeOf(cfg_.MeshdPath), 0700u);
  EXPECT_EQ(*log_.lines,
            std::vector<std::string>{"level=INFO msg=\"orvane-meshd is already installed\" sha256=" + pin_});
}

TEST_F(MeshdInstall, ReplacesWhatIsNotTheRightExecutable) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  // Right content without the execute bit is fetched again, not just given a new mode, as the
  // extra request shows.
  for (const Case& c : {Case{"right content, not executable", kGood, 0644},
                        Case{"wrong content", "old\n", 0755}}) {
    SCOPED_TRACE(c.name);
    writeFile(cfg_.MeshdPath, c.content, c.mode);
    // The server's list of requests grows over the cases, so the test compares with the count
    // before this install.
    const size_t before = targets(server_).size();
    ASSERT_FALSE(install());
    EXPECT_EQ(targets(server_).size(), before + 1);
    EXPECT_EQ(readFile(cfg_.MeshdPath), kGood);
    EXPECT_EQ(modeOf(cfg_.MeshdPath), 0755u);
  }
}

TEST_F(MeshdInstall, RetriesFiveTimesThenFailsLeavingTheOldFile) {
  const std::string badDigest = kAbcDigest;
  struct Case {
    const char* name;
    HTTPAnswer answer;
    std::string cause;
  };
  // The two 404 cases expect the same cause, with and without a body: the server's own text is not
  // carried into the error.
  const std::vector<Case> cases = {
      {"digest mismatch", {200, "abc", ""},
       "nodeagent: the door served sha256 " + badDigest + ", not the pinned " + pin_},
      {"not found", {404, "no such pin", ""}, "HTTP 404 from " + url_},
      {"not found, empty body", {404, "", ""}, "HTTP 404 from " + url_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Executable but with the wrong content, so a download is needed. The old program must survive
    // the failed one.
    writeFile(cfg_.MeshdPath, "old\n", 0755);
    answer_.set(c.answer);
    pauses_.clear();
    log_.lines->clear();
    const size_t before = targets(server_).size();

    EXPECT_EQ(install().message(), "nodeagent: downloading " + url_ + ": " + c.cause);
    EXPECT_EQ(targets(server_).size(), before + 5);
    // Five attempts have four pauses between them and none after the last. In the same way four
    // lines are logged, for attempts 1 to 4, and the fifth failure is the error returned.
    EXPECT_EQ(pauses_, std::vector<nanoseconds>(4, std::chrono::seconds(2)));
    ASSERT_EQ(log_.lines->size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ((*log_.lines)[i], "level=INFO msg=\"the orvane-meshd download failed; retrying\" url=" +
                                      url_ + " attempt=" + std::to_string(i + 1) + " of=5 err=\"" +
                                      c.cause + "\"");
    }
    EXPECT_EQ(readFile(cfg_.MeshdPath), "old\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(MeshdInstall, FollowsRedirects) {
  std::string moved = server_.address() + "/moved";
  // The digest must be that of the final body: the redirect has a body of its own, which would
  // give another value if it were hashed.
  base::Result<std::string> digest =
      fetchSHA256(base::Context::Background(), moved, [](std::string_view) { return base::Error(); });
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, pin_);
  EXPECT_EQ(targets(server_), (std::vector<std::string>{"/moved", path()}));
}

TEST_F(MeshdInstall, AnEndedContextStopsBetweenAttempts) {
  answer_.set({500, "", ""});
  auto ctx = base::WithCancel(base::Context::Background());
  // Canceled before the first attempt, so that attempt fails without reaching the server. The one
  // recorded pause then returns the context's error, which ends the loop before a second attempt.
  ctx.cancel();
  base::Error err = install(ctx.ctx());
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  EXPECT_TRUE(targets(server_).empty());
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(MeshdInstall, FailuresThatEndAtOnce) {
  const auto pin = cfg_.Meshd;
  cfg_.Meshd.reset();
  EXPECT_EQ(install().message(), "nodeagent: no orvane-meshd pin is configured");

  cfg_.Meshd = pin;
  // A plain file where a directory is needed. The directory is created before the download starts,
  // so the server sees no request.
  writeFile(dir_ / "usr/local", "a file");
  EXPECT_EQ(install().message(), "nodeagent: creating " + dir_ / "usr/local/bin" + ": mkdir " +
                                     dir_ / "usr/local" + ": not a directory");
  EXPECT_TRUE(targets(server_).empty());
}

TEST(FetchSHA256, StreamsTheBodyAndStopsOnASinkError) {
  TestServer server({.tls = false});
  answerEveryPath(server, [](const std::string&) { return HTTPAnswer{200, "abc", ""}; });
  std::string got;
  // The sink appends because a body may arrive in more than one piece. The digest covers the same
  // bytes the sink was given.
  base::Result<std::string> digest =
      fetchSHA256(base::Context::Background(), server.address() + "/x", [&](std::string_view chunk) {
        got.append(chunk);
        return base::Error();
      });
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, kAbcDigest);
  EXPECT_EQ(got, "abc");

  const base::Error full = base::Error::New("write /x: no space left on device");
  digest = fetchSHA256(base::Context::Background(), server.address() + "/x",
                       [&](std::string_view) { return full; });
  // The sink's own error comes back as the result, so a caller can tell a full disk from a failed
  // transfer.
  EXPECT_TRUE(digest.error().Is(full));
}

TEST(FetchSHA256, ANon200AnswerFailsBeforeItsBodyIsWritten) {
  TestServer server({.tls = false});
  answerEveryPath(server, [](const std::string&) { return HTTPAnswer{404, "no such pin", ""}; });
  const std::string url = server.address() + "/x";
  std::string written;
  base::Result<std::string> digest = fetchSHA256(base::Context::Background(), url, [&](std::string_view chunk) {
    written.append(chunk);
    return base::Error();
  });
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "HTTP 404 from " + url);
  // The sink was not called, so the text of an error page cannot end up in the file being
  // downloaded.
  EXPECT_EQ(written, "");
}

TEST(FetchSHA256, ABodyBeyondTheDownloadLimitIsRefusedBeforeItIsWritten) {
  // An answer that declares more than any mesh daemon program: refused at
  // its head, so that an origin that never stops cannot fill the disk.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 629145600\r\n\r\n";
  TestServer server({.tls = false});
  answerRaw(server, head + "abc");
  size_t written = 0;
  base::Result<std::string> digest =
      fetchSHA256(base::Context::Background(), server.address() + "/x", [&](std::string_view chunk) {
        written += chunk.size();
        return base::Error();
      });
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().message().find("body larger than 536870912 bytes"), std::string::npos)
      << digest.error().message();
  EXPECT_EQ(written, 0u);
}

TEST(FetchSHA256, ChunkFramingThatNeverEndsStopsAtTheBufferLimit) {
  // 4 MiB of a chunk-size line, never ended: the client must give up at its
  // buffer's limit, not hold all of it.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  TestServer server({.tls = false});
  // The digit 1 is valid in a hexadecimal chunk size, so no single byte is malformed and just the
  // missing line end is wrong. The 4 MiB sent are four times the limit of 1048576 bytes named in
  // the error.
  answerRaw(server, head + std::string(4 << 20, '1'));
  size_t written = 0;
  base::Result<std::string> digest =
      fetchSHA256(base::Context::Background(), server.address() + "/x", [&](std::string_view chunk) {
        written += chunk.size();
        return base::Error();
      });
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "chunk header or trailer larger than 1048576 bytes");
  EXPECT_EQ(written, 0u);
}

TEST(FetchSHA256, EveryCertificateOfTheSystemRootsIsAnAnchor) {
  // The download's pool is the system's: here a bundle that holds only the
  // intermediate that issued the server's certificate.
  auto root = std::make_shared<orvane::testing::TestCA>("Orvane test root");
  auto intermediate = std::make_shared<orvane::testing::TestCA>(root->intermediate("Orvane test intermediate"));
  orvane::testing::BaoTestServer server(intermediate);
  server.handle("GET", "/x", [](const orvane::testing::HTTPRequest&) {
    return orvane::testing::HTTPResponse{200, "abc", {}};
  });
  TempDir dir;
  // The root is left out of the bundle. A verifier that wants each chain to end at a self-signed
  // root would refuse this server.
  writeFile(dir / "bundle.pem", intermediate->certPEM());
  orvane::testing::EnvVar file("SSL_CERT_FILE", dir / "bundle.pem");
  // Points at a directory that is not there, so the machine's own certificates add nothing to the
  // bundle.
  orvane::testing::EnvVar certDir("SSL_CERT_DIR", dir / "none");
  base::Result<std::string> digest = fetchSHA256(base::Context::Background(), server.address() + "/x",
                                                 [](std::string_view) { return base::Error(); });
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, kAbcDigest);
}

TEST(FetchSHA256, TransportErrorsNameTheRequest) {
  // A port that was just free: nothing listens there.
  std::string origin;
  { origin = TestServer({.tls = false}).address(); }
  base::Result<std::string> digest = fetchSHA256(base::Context::Background(), origin + "/x",
                                                 [](std::string_view) { return base::Error(); });
  ASSERT_FALSE(digest.ok());
  EXPECT_TRUE(digest.error().message().starts_with("Get \"" + origin + "/x\": "))
      << digest.error().message();
}

// A server that takes the connection and never answers: the context's end
// must stop the request at once, not after the request's time limit.
TEST(FetchSHA256, AnEndedContextStopsAStalledRequest) {
  // Nothing accepts on this socket. The kernel completes the connection from the listen backlog,
  // so the client can connect and then waits for an answer.
  const orvane::testing::https::Listener listener = orvane::testing::https::listenAt("127.0.0.1", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/stall";

  auto ctx = base::WithCancel(base::Context::Background());
  // Cancels from a second thread while the main thread is blocked in the request. The thread holds
  // ctx by reference and must be joined before ctx goes out of scope.
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> digest =
      fetchSHA256(ctx.ctx(), url, [](std::string_view) { return base::Error(); });
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ::close(listener.fd);
  EXPECT_EQ(digest.error().message(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(digest.error().Is(base::ErrCanceled));
  // Far above the 200 ms before the cancel, to leave room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(FileSHA256, DigestsAndOpenErrors) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  EXPECT_EQ(*fileSHA256(dir / "abc"), kAbcDigest);
  // A file that cannot be opened gives an error with the path and the system's reason.
  EXPECT_EQ(fileSHA256(dir / "none").error().message(),
            "open " + dir / "none" + ": no such file or directory");
}

}  // namespace
}  // namespace orvane::nodeagent
