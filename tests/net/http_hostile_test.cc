// The HTTP client against servers that break the rules on purpose: heads of
// any size, framing that never ends, interim answers, bytes nobody asked
// for, connections that end mid-answer, certificate pools that hold no
// root. Each ends in an answer or a clear error, never in a crash, a wrong
// answer or memory that keeps growing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/net/http_client.h"
#include "internal/net/resolver.h"
#include "tests/support/test_https.h"
#include "tests/support/test_server.h"

namespace orvane::net {
namespace {

using base::Context;
using testing::HTTPRequest;
using testing::HTTPResponse;
using testing::RawEnd;
using testing::BaoTestServer;

CertPool poolOf(const std::vector<std::string>& pems) {
  CertPool pool = emptyPool();
  for (const std::string& pem : pems) EXPECT_EQ(appendCertsFromPEM(pool.get(), pem), 1);
  return pool;
}

net::HTTPRequest get(const std::string& url) {
  net::HTTPRequest req;
  req.url = *parseURL(url);
  return req;
}

// Writes bytes as they are and leaves the connection as end says.
testing::RawHandler raw(std::string bytes, RawEnd end = RawEnd::KeepOpen) {
  // The handler runs after raw() has returned, so it owns its copy of bytes. With the connection
  // left open by default, an error the client reports comes from what it read and not from a
  // close.
  return [bytes = std::move(bytes), end](const HTTPRequest&, testing::https::Connection& conn) {
    conn.writeAll(bytes);
    return end;
  };
}

// Writes head, then filler until 4 MiB have gone or the client hangs up,
// then waits for the client to go.
testing::RawHandler endless(std::string head, char filler) {
  return [head = std::move(head), filler](const HTTPRequest&, testing::https::Connection& conn) {
    if (!conn.writeAll(head)) return RawEnd::Close;
    const std::string piece(64 * 1024, filler);
    // 64 pieces of 64 KiB make 4 MiB, four times the limit of 1048576 bytes that the client is
    // expected to hit. The write sits in the condition, so a client that hangs up ends the loop.
    for (int i = 0; i < 64 && conn.writeAll(piece); ++i) {
    }
    char byte;
    // Waits until the client closes. Closing first could look to the client like an answer cut
    // short, and the test would no longer show that its own limit ended the exchange.
    while (conn.read(&byte, 1) > 0) {
    }
    return RawEnd::Close;
  };
}

// A client for server, trusting its CA; dials are counted.
struct Client {
  // The dial hook captures this, so a Client must stay where it was built and not be moved. dials
  // already exists when the body runs, since member initialisers come first.
  explicit Client(const BaoTestServer& server, bool reuse = false) {
    ClientOptions o;
    o.roots = poolOf({server.caPEM()});
    o.reuseConnections = reuse;
    o.dial = [this](const Context& ctx, const std::string& host, const std::string& port) {
      // Counted before the attempt, so a dial that fails counts too and a count of 0 proves that
      // no connection was tried.
      ++*dials;
      return dialHost(ctx, *systemResolver(), host, port);
    };
    http = std::make_unique<HTTPClient>(std::move(o));
  }
  // Puts a limit of 10 seconds on the request, so a client that waits for bytes that never come
  // ends in a failed check and does not hang the run.
  base::Result<net::HTTPResponse> send(const net::HTTPRequest& req) const {
    auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
    base::Result<net::HTTPResponse> got = http->send(ctx.ctx(), req);
    ctx.cancel();
    return got;
  }
  // Declared before http and so destroyed after it, which keeps the counter valid for the hook as
  // long as the client exists.
  std::shared_ptr<int> dials = std::make_shared<int>(0);
  std::unique_ptr<HTTPClient> http;
};

// 65600 is 64 bytes more than 64 KiB (65536). The same client then sends large fields the other
// way, 150,000 bytes in all, still well under the limit of 1048576 that the next test checks.
TEST(HTTPClientHeads, FieldsBeyond64KiBAreCarriedBothWays) {
  // Beast's own field store ends at 64 KiB a field; a head may hold more.
  const std::string big(65600, 'a');  // before the server, whose threads read it
  BaoTestServer server;
  server.handle("GET", "/did.json", [&](const HTTPRequest&) { return HTTPResponse{404, "", {{"X-Big", big}}}; });
  Client client(server);

  base::Result<net::HTTPResponse> got = client.send(get(server.address() + "/did.json"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->header("X-Big"), big);

  // A proof that carries a 60,000-byte nonce, and a 70,000-byte token.
  net::HTTPRequest req = get(server.address() + "/did.json");
  req.headers.emplace_back("DPoP", std::string(80000, 'p'));
  req.originHeaders.emplace_back("X-Vault-Token", std::string(70000, 't'));
  ASSERT_TRUE(client.send(req).ok());
  const HTTPRequest seen = server.requests().back();
  EXPECT_EQ(seen.header("DPoP"), std::string(80000, 'p'));
  EXPECT_EQ(seen.header("X-Vault-Token"), std::string(70000, 't'));
}

TEST(HTTPClientHeads, HeadsOverTheLimitFailInBothDirections) {
  // One byte over 1 MiB in the value alone, so the head is over the limit whatever else it holds.
  const std::string tooBig((1 << 20) + 1, 'a');  // before the server, whose threads read it
  BaoTestServer server;
  server.handle("GET", "/big", [&](const HTTPRequest&) { return HTTPResponse{200, "", {{"X-Big", tooBig}}}; });
  const std::string url = server.address() + "/big";
  Client client(server);

  net::HTTPRequest req = get(url);
  req.headers.emplace_back("DPoP", tooBig);
  base::Result<net::HTTPResponse> got = client.send(req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + url + "\": net/http: request header larger than 1048576 bytes");
  // The request's head is measured before a connection is opened, so the server sees nothing of
  // it.
  EXPECT_EQ(*client.dials, 0);

  got = client.send(get(url));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Get \"" + url + "\": net/http: server response headers exceeded 1048576 bytes; aborted");
}

// One client serves the whole table, so a single dial count at the end covers all six cases. The
// NUL case passes its length of 3, because a string built from the literal alone would end at the
// NUL and be a valid "a".
TEST(HTTPClientHeads, FieldsThatWouldBreakTheHeadAreRefusedBeforeDialing) {
  BaoTestServer server;
  const std::string url = server.address() + "/v1/secret/data/x";
  struct Case {
    const char* name;
    std::function<void(net::HTTPRequest&)> setup;
    std::string want;
  } cases[] = {
      {"a token with CR LF",
       [](net::HTTPRequest& r) { r.originHeaders.emplace_back("X-Vault-Token", "s.a\r\nX-Injected: 1"); },
       "net/http: invalid header field value for \"X-Vault-Token\""},
      {"a lone LF", [](net::HTTPRequest& r) { r.headers.emplace_back("DPoP", "a\nb"); },
       "net/http: invalid header field value for \"DPoP\""},
      {"a lone CR", [](net::HTTPRequest& r) { r.headers.emplace_back("DPoP", "a\rb"); },
       "net/http: invalid header field value for \"DPoP\""},
      {"a NUL", [](net::HTTPRequest& r) { r.headers.emplace_back("Accept", std::string("a\0b", 3)); },
       "net/http: invalid header field value for \"Accept\""},
      {"a name with a colon", [](net::HTTPRequest& r) { r.headers.emplace_back("X-A: b", "c"); },
       "net/http: invalid header field name \"X-A: b\""},
      {"a method with a line in it", [](net::HTTPRequest& r) { r.method = "GET / HTTP/1.1\r\nX:"; },
       "net/http: invalid method \"GET / HTTP/1.1\\r\\nX:\""},
  };
  Client client(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HTTPRequest req = get(url);
    c.setup(req);
    base::Result<net::HTTPResponse> got = client.send(req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), methodWord(req.method) + " \"" + url + "\": " + c.want);
  }
  EXPECT_EQ(*client.dials, 0);
  EXPECT_TRUE(server.requests().empty());

  // A tab is the one control byte a value may hold.
  net::HTTPRequest tab = get(url);
  tab.headers.emplace_back("DPoP", "a\tb");
  // This request does dial, so it has to come after the two checks that nothing was sent.
  ASSERT_TRUE(client.send(tab).ok());
  EXPECT_EQ(server.requests().back().header("DPoP"), "a\tb");
}

// Each endless answer is stuck in a line that never gets its CR LF: a size made of the hex digit
// 1, an extension after "5;", and a trailer value after the last chunk. No body byte is ever
// delivered, so the body limit cannot help and the limit on buffered framing has to stop them.
TEST(HTTPClientFraming, ChunkFramingThatNeverEndsStopsAtTheBufferLimit) {
  BaoTestServer server;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  server.handleRaw("GET", "/size", endless(chunked, '1'));
  server.handleRaw("GET", "/extension", endless(chunked + "5;", 'a'));
  server.handleRaw("GET", "/trailer", endless(chunked + "0\r\nX-Trailer: ", 'a'));
  Client client(server);
  for (const char* path : {"/size", "/extension", "/trailer"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    base::Result<net::HTTPResponse> got = client.send(get(server.address() + path));
    // The servers wait for the client to hang up, so a client that kept reading would run to its
    // 10-second limit and fail both this check and the one on the text.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "chunk header or trailer larger than 1048576 bytes");
  }

  // Small chunks count against the body limit like any other body.
  std::string small = chunked;
  // A chunk is 6 bytes on the wire for 1 byte of body. 2048 of them make 12,288 bytes, far below
  // the framing limit, but 2048 bytes of body, twice the limit of 1024 set below.
  for (int i = 0; i < 2048; ++i) small += "1\r\nx\r\n";
  server.handleRaw("GET", "/small", raw(small + "0\r\n\r\n"));
  ClientOptions o;
  o.roots = poolOf({server.caPEM()});
  o.bodyLimit = 1024;
  base::Result<net::HTTPResponse> got = HTTPClient(std::move(o)).send(Context::Background(), get(server.address() + "/small"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "body larger than 1024 bytes");
  EXPECT_NE(got.error().As<BodyTooLarge>(), nullptr);
}

TEST(HTTPClientFraming, ATrailerThatArrivesAByteAtATimeIsRead) {
  // Beast's chunk parser asserts on this in a debug build.
  BaoTestServer server;
  server.handleRaw("GET", "/x", [](const HTTPRequest&, testing::https::Connection& conn) {
    conn.writeAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
    // Ten bytes at 20 ms apart take about 200 ms, so the client is likely to read them one by one,
    // far inside its 10 seconds.
    for (char c : std::string("X-T: t\r\n\r\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      conn.writeAll(std::string(1, c));
    }
    return RawEnd::Close;
  });
  base::Result<net::HTTPResponse> got = Client(server).send(get(server.address() + "/x"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
}

TEST(HTTPClientFraming, InterimAnswersAreSkipped) {
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string interim;
  } cases[] = {
      {"100 Continue", cont},
      {"103 Early Hints with fields", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
      {"five of them, the most allowed", cont + cont + cont + cont + cont},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    // Interim and final answers go out in one write, so the client has to find by itself where
    // each head ends.
    server.handleRaw("GET", "/first", raw(c.interim + final));
    server.handle("GET", "/second", [](const HTTPRequest&) { return HTTPResponse{200, "second", {}}; });
    Client client(server, /*reuse=*/true);
    base::Result<net::HTTPResponse> first = client.send(get(server.address() + "/first"));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "first");
    // Link came with the 103 answer, and fields of a skipped answer must not show up in the final
    // one.
    EXPECT_EQ(first->header("Link"), "");
    // The same connection carries the next request, and its own answer.
    base::Result<net::HTTPResponse> second = client.send(get(server.address() + "/second"));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->body, "second");
    // One dial for two requests: the connection can be reused only if the first answer was read
    // exactly to its end.
    EXPECT_EQ(*client.dials, 1);
  }
}

TEST(HTTPClientFraming, ASwitchOrTooManyInterimAnswersFail) {
  BaoTestServer server;
  std::string six;
  // One more than the five that the test above lets through. A valid 200 follows, so the count
  // alone is what makes the call fail.
  for (int i = 0; i < 6; ++i) six += "HTTP/1.1 100 Continue\r\n\r\n";
  // 101 is in the 1xx range too, but it hands the connection to another protocol, so no final HTTP
  // answer would follow and skipping it would leave the client waiting.
  server.handleRaw("GET", "/switch", raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"));
  server.handleRaw("GET", "/six", raw(six + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Client client(server, /*reuse=*/true);
  const std::string base = server.address();
  base::Result<net::HTTPResponse> got = client.send(get(base + "/switch"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + base + "/switch\": net/http: unexpected 101 Switching Protocols answer");
  got = client.send(get(base + "/six"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + base + "/six\": net/http: too many 1xx informational responses");
}

TEST(HTTPClientFraming, BytesPastAnAnswerNeverAnswerTheNextRequest) {
  // "K10injected" is 11 bytes, so this is a well-formed answer. A client that kept the surplus
  // would take it for the answer to /token without noticing.
  const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nK10injected";
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
  } cases[] = {
      {"a second answer in the same write", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst" + injected},
      {"more body than its length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstK10injected"},
      {"a body after the answer to a HEAD", "HEAD", injected + injected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    server.handleRaw(c.method, "/first", raw(c.answer));
    server.handle("GET", "/token", [](const HTTPRequest&) { return HTTPResponse{200, "the-token", {}}; });
    Client client(server, /*reuse=*/true);
    net::HTTPRequest first = get(server.address() + "/first");
    first.method = c.method;
    base::Result<net::HTTPResponse> got = client.send(first);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // An answer to HEAD ends with its head, whatever Content-Length says, so the 11 bytes after it
    // are surplus and not a body.
    EXPECT_EQ(got->body, c.method == "HEAD" ? "" : "first");
    got = client.send(get(server.address() + "/token"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, "the-token");
    // Reuse is on, yet two dials are expected: a connection with bytes left over is dropped and
    // the next request gets a new one. Compare the single dial in InterimAnswersAreSkipped.
    EXPECT_EQ(*client.dials, 2);
  }
}

// Without a length the close is the one mark of the end, so what arrived is the body. The two
// other forms can tell that something is missing: 14 of 20 bytes came in sized, and chunks lacks
// the zero-size chunk that ends a chunked body.
TEST(HTTPClientFraming, ABodyEndedByTheConnectionIsCompleteOnlyWithoutALength) {
  const std::string bare = "HTTP/1.1 200 OK\r\n\r\nthe whole body";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nthe whole body";
  const std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  struct Case {
    const char* name;
    std::string answer;
    RawEnd end;
    std::string want;  // the body, or the error's text
    bool fails = false;
  } cases[] = {
      {"no length, closed with close_notify", bare, RawEnd::Close, "the whole body"},
      {"no length, closed without close_notify", bare, RawEnd::CloseWithoutNotify, "the whole body"},
      {"a length cut short, with close_notify", sized, RawEnd::Close, "unexpected EOF", true},
      {"a length cut short, without close_notify", sized, RawEnd::CloseWithoutNotify, "unexpected EOF", true},
      {"chunks cut short, without close_notify", chunks, RawEnd::CloseWithoutNotify, "unexpected EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    server.handleRaw("GET", "/x", raw(c.answer, c.end));
    base::Result<net::HTTPResponse> got = Client(server).send(get(server.address() + "/x"));
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      // The text stands alone here, without the request in front; the error's type marks it as a
      // failure while reading the body.
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_NE(got.error().As<BodyReadError>(), nullptr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, c.want);
    }
  }

  // A head cut short names the request.
  BaoTestServer server;
  server.handleRaw("GET", "/x", raw("HTTP/1.1 200 OK\r\nContent-Le", RawEnd::CloseWithoutNotify));
  base::Result<net::HTTPResponse> got = Client(server).send(get(server.address() + "/x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + server.address() + "/x\": unexpected EOF");
}

// A chain may stop at whatever certificate the pool holds and need not reach a self-signed root:
// the issuing intermediate or the server's own certificate is enough.
TEST(HTTPClientTrust, EveryCertificateOfThePoolIsAnAnchor) {
  auto root = std::make_shared<testing::TestCA>("Orvane test root");
  auto intermediate = std::make_shared<testing::TestCA>(root->intermediate("Orvane test intermediate"));
  // The server presents its own certificate only, as OpenBao may.
  BaoTestServer server(intermediate);
  server.handle("GET", "/x", [](const HTTPRequest&) { return HTTPResponse{200, "ok", {}}; });
  const testing::TestCA stranger("Someone else");
  struct Case {
    const char* name;
    std::vector<std::string> pool;
    bool verifies;
  } cases[] = {
      {"the intermediate that issued the server's certificate", {intermediate->certPEM()}, true},
      {"the server's own certificate, pinned", {server.certPEM()}, true},
      {"the root and the intermediate", {root->certPEM(), intermediate->certPEM()}, true},
      // Nothing in the pool or the handshake links the root to the server.
      {"the root alone", {root->certPEM()}, false},
      {"another CA", {stranger.certPEM()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.roots = poolOf(c.pool);
    o.minTLS12 = true;
    base::Result<net::HTTPResponse> got = HTTPClient(std::move(o)).send(Context::Background(), get(server.address() + "/x"));
    if (c.verifies) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, "ok");
    } else {
      // With the root alone the client holds the server's certificate and the root but not the
      // intermediate that links them, so both failures read the same: the issuer cannot be found.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "Get \"" + server.address() +
                                           "/x\": tls: failed to verify certificate: unable to get local issuer certificate");
    }
  }
}

}  // namespace
}  // namespace orvane::net
