// Fetching the join secrets: the claim document, the workload identity
// token, the OpenBao login and key-value read, and the files k3s and the
// node's units read.
#include <sys/stat.h>

#include <string>
#include <utility>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/join.h"
#include "internal/nodemarket/secrets.h"

namespace orvane::nodeagent {

using base::Error;
using base::Result;
using base::Str;

namespace {

// Follows symbolic links, so a link to a regular file counts, while a missing path or a failed
// stat reads as false. Size plays no part, and the done stamp depends on that because prepare
// writes it empty.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Touches the two ends only: "/kv/" becomes "kv", "a/b" stays whole, and a string of nothing but
// slashes becomes empty.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The error text of a failed login or read, for the retry's log record. The
// client quotes an answer it could not use, and a 2xx answer to these two
// requests holds the client token or the node's secrets, so everything from
// the quoted answer on is left out.
std::string retryErrText(const Error& e) {
  std::string text = e.message();
  for (std::string_view marker : {" returned a body that is not JSON", " answered without a client token"}) {
    if (size_t at = text.find(marker); at != std::string::npos) {
      // The marker itself is kept, so the log still tells which of the two failures it was. A
      // message with neither marker passes through unchanged.
      text.resize(at + marker.size());
      break;
    }
  }
  return text;
}

}  // namespace

Result<ClaimDocument> decodeClaim(std::string_view text, const std::string& path) {
  ClaimDocument claim;
  if (Error e = base::json::Decode(text, claim)) {
    return Error::Wrap("nodeagent: " + path + " is not a claim document: ", e);
  }
  // The audience is missing from this table because it is held to a weaker rule: it only has to be
  // non-empty, which is checked after the loop.
  const std::pair<const char*, const std::string*> names[] = {
      {"node", &claim.Node},       {"jwtMount", &claim.JWTMount}, {"role", &claim.Role},
      {"kvMount", &claim.KVMount}, {"kvPath", &claim.KVPath},
  };
  for (const auto& [key, value] : names) {
    if (value->empty()) return Error::New(Str("nodeagent: ", path, " carries no ", key));
    // These values are later pasted into other text: the mount and path into the request path in
    // readNodeKV, the node name into NAME=value lines in prepare. A claim with an unsafe name has
    // to stop here, before any of that.
    if (!validName(*value)) {
      return Error::New(
          Str("nodeagent: ", path, " carries an unsafe name for ", key, ": ", base::Quote(*value)));
    }
  }
  if (claim.Audience.empty()) return Error::New("nodeagent: " + path + " carries no audience");
  return claim;
}

namespace {

Result<ClaimDocument> readClaim(const std::string& path) {
  Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok()) return Error::Wrap("nodeagent: reading " + path + ": ", text.error());
  return decodeClaim(*text, path);
}

// Where the apiserver link's address, port and ticket come from.
struct LinkValues {
  // Held as read. prepare hands all three to guardLinkEnv before any of them is written.
  std::string address, port, ticket;
  bool fromEntry = false;  // so the link file is written
};

Result<LinkValues> linkValues(const Config& cfg, const ClaimDocument& claim,
                              const JSONObject& secret, const base::Logger& log) {
  LinkValues v;
  // A non-empty link file wins over the key-value entry, which then need not carry the three link
  // fields at all.
  if (fileNonEmpty(cfg.APIServerEnvPath)) {
    Result<EnvFile> env = readEnvFile(cfg.APIServerEnvPath);
    if (!env.ok()) return Error::Wrap("nodeagent: reading " + cfg.APIServerEnvPath + ": ", env.error());
    // An absent key reads as an empty string. For NODE_NAME that is enough to fail the comparison
    // below, since decodeClaim refuses an empty node name.
    auto get = [&](const char* key) {
      auto it = env->find(key);
      return it == env->end() ? std::string() : it->second;
    };
    const std::string named = get("NODE_NAME");
    // A link file that names another node is refused, not overwritten, so the join stops until the
    // file and the claim agree.
    if (named != claim.Node) {
      return Error::New(Str("nodeagent: the bundled apiserver link names ", base::Quote(named),
                            ", not ", base::Quote(claim.Node)));
    }
    v.address = get("ADVERTISE_ADDRESS");
    v.port = get("APISERVER_PORT");
    v.ticket = get("APISERVER_TICKET");
    log.info("the apiserver link came with the bundle", {{"path", cfg.APIServerEnvPath}});
    // fromEntry stays false here, so prepare leaves the bundled file as it is.
    return v;
  }
  std::pair<const char*, std::string*> fields[] = {
      {"apiserverTicket", &v.ticket}, {"advertiseAddress", &v.address}, {"apiserverPort", &v.port}};
  // Each key is looked up in the node's secret and stored through its pointer. The first one
  // missing ends the join, and the error names the entry and the key but no value.
  for (auto& [key, out] : fields) {
    auto [text, ok] = firstValue(secret, key);
    if (!ok) return Error::New(Str("nodeagent: ", claim.KVMount, "/", claim.KVPath, " has no ", key));
    *out = std::move(text);
  }
  v.fromEntry = true;
  return v;
}

// Drops every line feed, inner ones too, not just a trailing one: "ab\ncd\n" becomes "abcd".
// Spaces and carriage returns stay.
std::string withoutLineFeeds(std::string s) {
  std::erase(s, '\n');
  return s;
}

}  // namespace

// Runs twice in the life of a link: in prepare before the values are written, and in
// apiserverLinkArgs each time the file is read back for a start. The messages name the field and
// leave out its value, which keeps the ticket out of the logs.
Error guardLinkEnv(std::string_view address, std::string_view port, std::string_view ticket) {
  if (!validIPv4(address)) return Error::New("nodeagent: advertiseAddress is not an IPv4 address");
  if (!validPort(port)) return Error::New("nodeagent: apiserverPort is not a port");
  if (!validTicket(ticket)) return Error::New("nodeagent: apiserverTicket is not a ticket");
  return Error();
}

// A version 2 read wraps the entry twice, with metadata beside the inner object: {"data": {"data":
// {"token": "x"}, "metadata": {}}} yields {"token": "x"}. A null or non-object at either level is
// an error, which readNodeKV treats as one more reason to retry.
Result<JSONObject> kvData(const JSONObject& read) {
  auto it = read.find("data");
  if (it == read.end() || !it->second.is_object()) {
    return Error::New("the response carries no data object");
  }
  const base::json::Value* inner = it->second.Find("data");
  if (inner == nullptr || !inner->is_object()) {
    return Error::New("the response carries no data.data object");
  }
  return base::json::DecodeUntypedObject(*inner);
}

Result<std::string> exchangeWorkloadToken(const base::Context& ctx, const Config& cfg,
                                          const std::string& audience, const base::Logger& log) {
  // The helper is tested before each wait and once more after the last. With 3 attempts allowed
  // that makes up to 4 tests and 3 pauses; with 0, a missing helper fails at once.
  for (int64_t waited = 0; !executable(cfg.GuestLoginHelperPath);) {
    if (waited >= cfg.GuestLoginWaitAttempts) {
      return Error::New("nodeagent: the guest login helper " + cfg.GuestLoginHelperPath +
                        " never appeared");
    }
    ++waited;
    log.info("waiting for the guest login helper", {{"path", cfg.GuestLoginHelperPath},
                                                    {"attempt", waited},
                                                    {"of", cfg.GuestLoginWaitAttempts}});
    if (Error e = sleep(ctx, cfg.GuestLoginWaitInterval())) return e;
  }
  RunResult got = run(ctx, cfg.GuestLoginHelperPath, {"token", audience});
  if (got.err) {
    return Error::Wrap("nodeagent: exchanging the workload identity token for " + audience + ": ",
                       got.err);
  }
  std::string token = base::TrimSpace(got.out);
  // A helper that exits cleanly but prints only white space has still given no token, so that is
  // an error too.
  if (token.empty()) {
    return Error::New("nodeagent: no workload identity token from the bidder's OpenBao for " +
                      audience);
  }
  return token;
}

Result<std::string> loginOpenBao(const base::Context& ctx, const Config& cfg,
                                 const openbao::Client& client, const ClaimDocument& claim,
                                 const std::string& jwt, const base::Logger& log) {
  for (int64_t attempt = 1; attempt <= cfg.LinkWaitAttempts; ++attempt) {
    Result<std::string> token = client.LoginJWT(ctx, claim.JWTMount, claim.Role, jwt);
    // An empty token counts as a failed attempt, so a successful return carries a non-empty one.
    if (token.ok() && !token->empty()) {
      log.info("logged in to the cluster OpenBao", {{"mount", claim.JWTMount}, {"role", claim.Role}});
      return token;
    }
    // Tested before logging, so that a stop ends the loop with the context's own error and is not
    // reported as a silent link.
    if (Error e = ctx.err()) return e;
    log.info("the OpenBao link has not answered yet", {{"address", cfg.OpenBaoLinkAddress},
                                                       {"attempt", attempt},
                                                       {"of", cfg.LinkWaitAttempts},
                                                       {"err", retryErrText(token.error())}});
    if (Error e = sleep(ctx, cfg.LinkWaitInterval())) return e;
  }
  // This error carries no cause; the reason for each failed attempt is only in the log records
  // above.
  return Error::New(Str("nodeagent: OpenBao login at auth/", claim.JWTMount, " as ", claim.Role,
                        " failed after ", cfg.LinkWaitAttempts, " attempts at the link on ",
                        cfg.OpenBaoLinkAddress));
}

Result<JSONObject> readNodeKV(const base::Context& ctx, const Config& cfg,
                              const openbao::Client& client, const ClaimDocument& claim,
                              const base::Logger& log) {
  // Key-value version 2 serves reads under a "data" segment after the mount: mount "secret" and
  // path "node-1" give "secret/data/node-1".
  const std::string path = trimSlashes(claim.KVMount) + "/data/" + trimSlashes(claim.KVPath);
  for (int64_t attempt = 1; attempt <= cfg.LinkWaitAttempts; ++attempt) {
    Result<JSONObject> read = client.Read(ctx, path);
    // Starts as the request's own error and is replaced by kvData's when an answer came but had
    // the wrong shape. Both cases are logged and retried alike.
    Error failed = read.error();
    if (read.ok()) {
      Result<JSONObject> secret = kvData(*read);
      if (secret.ok()) return secret;
      failed = secret.error();
    }
    if (Error e = ctx.err()) return e;
    log.info("the OpenBao link has not answered with the node secrets yet",
             {{"address", cfg.OpenBaoLinkAddress},
              {"attempt", attempt},
              {"of", cfg.LinkWaitAttempts},
              {"err", retryErrText(failed)}});
    if (Error e = sleep(ctx, cfg.LinkWaitInterval())) return e;
  }
  return Error::New(Str("nodeagent: reading ", claim.KVMount, "/", claim.KVPath, " failed after ",
                        cfg.LinkWaitAttempts, " attempts at the link on ", cfg.OpenBaoLinkAddress));
}

Error prepare(const base::Context& ctx, const Config& cfg, const base::Logger& log) {
  // The stamp alone is not enough. If either environment file has since vanished or been emptied,
  // the whole fetch runs again.
  if (regularFile(cfg.DoneStamp) && fileNonEmpty(cfg.APIServerEnvPath) &&
      fileNonEmpty(cfg.MeshdEnvPath)) {
    log.info("the join secrets were already fetched; keeping them and starting the links",
             {{"stamp", cfg.DoneStamp}});
    return Error();
  }
  // Checked ahead of the helper and login waits, so a guest lacking either file fails at once and
  // not after minutes of retries.
  for (const std::string* p : {&cfg.ClaimDocPath, &cfg.ClaimCAPath}) {
    if (!fileNonEmpty(*p)) return Error::New("nodeagent: " + *p + " is missing");
  }
  Result<ClaimDocument> claim = readClaim(cfg.ClaimDocPath);
  if (!claim.ok()) return claim.error();

  Result<std::string> jwt = exchangeWorkloadToken(ctx, cfg, claim->Audience, log);
  if (!jwt.ok()) return jwt.error();

  Result<std::string> caPEM = base::fs::ReadFile(cfg.ClaimCAPath);
  if (!caPEM.ok()) return Error::Wrap("nodeagent: reading " + cfg.ClaimCAPath + ": ", caPEM.error());
  Result<openbao::CertPool> pool = openbao::CertPoolFromPEM(*caPEM);
  if (!pool.ok()) return Error::Wrap("nodeagent: " + cfg.ClaimCAPath + ": ", pool.error());
  // The URL names the link's local listening address, so these requests travel through the child
  // that Join started just before. Until it listens they fail, which is why the login is retried.
  const openbao::Client client = openbao::New("https://" + cfg.OpenBaoLinkAddress, "",
                                              {openbao::WithCACertPool(*pool)});

  Result<std::string> token = loginOpenBao(ctx, cfg, client, *claim, *jwt, log);
  if (!token.ok()) return token.error();
  Result<JSONObject> secret = readNodeKV(ctx, cfg, client.WithToken(*token), *claim, log);
  if (!secret.ok()) return secret.error();

  std::string values[3];
  // The order here fixes the meaning of values[0] to values[2] below. Another key needs the array
  // size and the loop bound changed with it.
  const char* required[] = {"token", "nodePassword", "serverCA"};
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    std::tie(values[i], ok) = firstValue(*secret, required[i]);
    if (!ok) {
      return Error::New(Str("nodeagent: ", claim->KVMount, "/", claim->KVPath, " has no ", required[i]));
    }
  }
  const std::string& rawToken = values[0];
  const std::string password = withoutLineFeeds(values[1]);
  const std::string& serverCA = values[2];

  // The last of the checks on fetched values. They all come before the first directory or file is
  // touched, so an incomplete entry changes nothing on disk.
  Result<LinkValues> link = linkValues(cfg, *claim, *secret, log);
  if (!link.ok()) return link.error();
  if (Error e = guardLinkEnv(link->address, link->port, link->ticket)) return e;

  std::string joinToken = stripSpace(rawToken);
  // "K10" opens the k3s token form that already carries a CA hash, and such a token is kept. Any
  // other is combined with the server CA first. Space is stripped beforehand, as a leading blank
  // would hide the prefix.
  if (!joinToken.starts_with("K10")) joinToken = nodemarket::PinnedJoinToken(serverCA, joinToken);

  // The k3s password file may lie outside NodeDir, so its own parent is ensured as well.
  for (const std::string& dir : {cfg.NodeDir, base::path::Dir(cfg.K3sNodePasswordPath)}) {
    if (Error e = ensureDir(dir, 0700)) return Error::Wrap("nodeagent: creating " + dir + ": ", e);
  }

  // One batch, renamed in the table's order: the stamp is in place only
  // once every other file is.
  std::vector<FileWrite> files;
  files.push_back({cfg.ServerCAPath, serverCA, 0600});
  files.push_back({cfg.TokenPath, joinToken, 0600});
  files.push_back({cfg.NodePasswordPath, password, 0600});
  files.push_back({cfg.K3sNodePasswordPath, password, 0600});
  if (link->fromEntry) {
    // linkValues and apiserverLinkArgs look these keys up by name, so a rename has to be made in
    // all three places.
    files.push_back({cfg.APIServerEnvPath,
                     Str("NODE_NAME=", claim->Node, "\nADVERTISE_ADDRESS=", link->address,
                         "\nAPISERVER_PORT=", link->port, "\nAPISERVER_TICKET=", link->ticket, "\n"),
                     0600});
  }
  files.push_back({cfg.MeshdEnvPath,
                   Str("ORVANE_MESHD_NODE_NAME=", claim->Node, "\nORVANE_MESHD_KUBECONFIG=",
                       cfg.KubeletKubeconfig, "\n"),
                   0600});
  // Keep this entry last when adding files, since the early return above takes the stamp as proof
  // of a finished fetch.
  files.push_back({cfg.DoneStamp, "", 0600});
  if (Error e = writeAtomicFiles(files)) return e;

  log.info("fetched the join secrets", {{"node", claim->Node}, {"kv", claim->KVMount + "/" + claim->KVPath}});
  return Error();
}

}  // namespace orvane::nodeagent
