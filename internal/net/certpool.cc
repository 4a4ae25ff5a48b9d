/*
 * Builds OpenSSL certificate stores from PEM text and from the places where Linux systems keep
 * their root certificates. The environment or the built-in lists give the locations; loading takes
 * the first readable file and then adds what the directories hold. The last pool loaded with
 * success is kept and handed out again while the locations stay the same. Because that pool is
 * shared, adding a caller's own certificates starts from a fresh pool into which the system ones
 * are copied.
 */
#include "internal/net/certpool.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/fs.h"

namespace orvane::net {
namespace {

using base::Error;
using base::Result;

// Go's crypto/x509 lists for Linux, in its order.
const std::vector<std::string>& wellKnownFiles() {
  static const std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  return files;
}

const std::vector<std::string>& wellKnownDirs() {
  static const std::vector<std::string> dirs = {
      "/etc/ssl/certs",      // SLES
      "/etc/pki/tls/certs",  // Fedora, RHEL
  };
  return dirs;
}

// A symbolic link to another name in the same directory (the hash links of
// c_rehash) would only add the same certificate again.
bool sameDirLink(const std::string& path) {
  // lstat looks at the link itself, where stat would follow it. On failure the entry is kept, and
  // reading it decides.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  // A target "ca.pem" is skipped, while "/usr/share/ca.pem" is kept. The search goes by length
  // because readlink writes no terminating zero.
  return std::memchr(target, '/', static_cast<size_t>(n)) == nullptr;
}

Result<std::vector<std::string>> dirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fs::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!sameDirLink(dir + "/" + name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

// Counts by type, since a store can hold revocation lists too. The object list still belongs to
// the store and must not be freed here.
int countCerts(x509_store_st* pool) {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(pool);
  int n = 0;
  for (int i = 0; objs != nullptr && i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// Every certificate of one pool added to another.
void copyInto(x509_store_st* from, x509_store_st* to) {
  // This list carries its own references, released below; the target store takes its own for each
  // certificate added.
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(from);
  for (int i = 0; all != nullptr && i < sk_X509_num(all); ++i) X509_STORE_add_cert(to, sk_X509_value(all, i));
  sk_X509_pop_free(all, X509_free);
  ERR_clear_error();
}

}  // namespace

// The result is null when OpenSSL cannot allocate a store, so test it before use.
CertPool emptyPool() { return CertPool(X509_STORE_new(), X509_STORE_free); }

int appendCertsFromPEM(x509_store_st* pool, std::string_view pem) {
  // The BIO takes its length as an int, so a longer text is refused whole.
  if (pool == nullptr || pem.size() > static_cast<size_t>(INT_MAX)) return 0;
  // The BIO reads pem in place without copying it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    const size_t before = BIO_pending(bio);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // A broken block is skipped like any other; stop at the end of the
      // text, or when nothing more was consumed.
      const size_t after = BIO_pending(bio);
      // Without the progress check, a failure that consumes nothing would repeat forever.
      if (after == 0 || after >= before) break;
      continue;
    }
    // Other block types, and blocks with header lines such as encrypted ones, are passed over.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 moves p past what it parsed, so data itself stays fit for the length check and
      // for freeing.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // The whole block must be the certificate, nothing trailing.
      if (cert != nullptr && p == data + len) {
        // The store takes its own reference, so cert is still freed below. The count is of parsed
        // blocks, so a certificate already in the pool counts too.
        X509_STORE_add_cert(pool, cert);
        ++added;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves "no start line" queued
  return added;
}

RootLocations systemRootLocations() {
  RootLocations where{wellKnownFiles(), wellKnownDirs()};
  // A variable that is set replaces its whole list; an empty one counts as unset.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') where.files = {f};
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    where.dirs.clear();
    std::string_view rest = d;
    for (;;) {
      // "/a:/b" gives "/a" and "/b". With no colon left, substr up to npos takes the remainder as
      // the last entry.
      size_t colon = rest.find(':');
      where.dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return where;
}

Result<CertPool> loadRoots(const RootLocations& where) {
  CertPool pool = emptyPool();
  if (!pool) return Error::New("cannot make a certificate pool");
  // The first file that can be read ends the search, even if it holds no certificate.
  for (const std::string& file : where.files) {
    Result<std::string> pem = base::fs::ReadFile(file);
    if (!pem.ok()) continue;
    appendCertsFromPEM(pool.get(), *pem);
    break;
  }
  for (const std::string& dir : where.dirs) {
    Result<std::vector<std::string>> names = dirEntries(dir);
    // A directory that cannot be read is not an error by itself; only an empty pool at the end is.
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      if (Result<std::string> pem = base::fs::ReadFile(dir + "/" + name); pem.ok()) {
        appendCertsFromPEM(pool.get(), *pem);
      }
    }
  }
  if (countCerts(pool.get()) == 0) {
    return Error::New("no system root certificates found: looked in the files " + listed(where.files) +
                      " and the directories " + listed(where.dirs) +
                      " (SSL_CERT_FILE and SSL_CERT_DIR name others)");
  }
  return pool;
}

Result<CertPool> systemRoots() {
  static std::mutex mu;
  static RootLocations foundAt;
  static CertPool found;
  // The environment is read on each call, so changed variables lead to a new load.
  const RootLocations where = systemRootLocations();
  // Held during the load as well, so that simultaneous first calls read the disk once.
  std::lock_guard<std::mutex> lock(mu);
  if (found && where.files == foundAt.files && where.dirs == foundAt.dirs) return found;
  Result<CertPool> pool = loadRoots(where);
  // A failure is not kept, so the next call tries again.
  if (pool.ok()) {
    found = *pool;
    foundAt = where;
  }
  return pool;
}

Result<CertPool> systemRootsWith(std::string_view pem) {
  CertPool pool = emptyPool();
  if (!pool) return Error::New("cannot make a certificate pool");
  Result<CertPool> system = systemRoots();
  if (system.ok()) copyInto(system->get(), pool.get());
  const int added = pem.empty() ? 0 : appendCertsFromPEM(pool.get(), pem);
  // Text that was given but yields nothing is an error even when the system roots loaded.
  if (!pem.empty() && added == 0) return Error::New("the PEM text holds no certificate");
  // Missing system roots are tolerated once the caller's text has supplied at least one
  // certificate.
  if (!system.ok() && added == 0) return system.error();
  return pool;
}

}  // namespace orvane::net
