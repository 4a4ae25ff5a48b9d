// Where the system's roots are found: the variables first, then the first
// bundle file that reads, then every file of the directories; an error that
// names every place when none holds a certificate.
#include "internal/net/certpool.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_https.h"

namespace orvane::net {
namespace {

TEST(SystemRoots, FoundInTheFirstBundleAndInTheDirectories) {
  testing::TempDir dir;
  testing::TestCA a("A"), b("B"), c("C");
  std::filesystem::create_directories(dir / "certs");
  // Two certificates in one file, so that a count of 2 tells "this bundle only" from 1 for
  // second.pem and 3 for both.
  std::ofstream(dir / "first.pem") << a.certPEM() << b.certPEM();
  std::ofstream(dir / "second.pem") << c.certPEM();
  std::ofstream(dir / "certs/c.pem") << c.certPEM();
  std::ofstream(dir / "certs/junk.txt") << "not a certificate\n";
  // A second name for the same certificate, in the style of OpenSSL's hashed directories. The
  // directory must still count as 1, and the junk file beside it must not fail the load.
  std::filesystem::create_symlink("c.pem", dir / "certs/1234abcd.0");

  // Gives -1 for an error, to compare directly with want. The returned stack holds its own
  // references, so it is freed along with its certificates.
  auto count = [](const base::Result<CertPool>& p) {
    int n = 0;
    if (!p.ok()) return -1;
    STACK_OF(X509)* all = X509_STORE_get1_all_certs(p->get());
    n = sk_X509_num(all);
    sk_X509_pop_free(all, X509_free);
    return n;
  };
  struct Case {
    const char* name;
    RootLocations where;
    int want;  // -1: the error
  } cases[] = {
      {"the first file that reads, only", {{dir / "missing.pem", dir / "first.pem", dir / "second.pem"}, {}}, 2},
      {"a directory of certificates", {{}, {dir / "certs"}}, 1},
      {"a bundle and a directory", {{dir / "first.pem"}, {dir / "certs", dir / "nowhere"}}, 3},
      {"nothing anywhere", {{dir / "missing.pem"}, {dir / "nowhere"}}, -1},
      {"a file without certificates", {{dir / "certs/junk.txt"}, {}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CertPool> got = loadRoots(c.where);
    EXPECT_EQ(count(got), c.want);
    if (c.want < 0) {
      // The message is built from the case's first file and first directory, so an error case
      // needs at least one file and no more than one of either; an empty directory list reads
      // "none".
      EXPECT_EQ(got.error().message(), "no system root certificates found: looked in the files " +
                                           c.where.files[0] + " and the directories " +
                                           (c.where.dirs.empty() ? std::string("none") : c.where.dirs[0]) +
                                           " (SSL_CERT_FILE and SSL_CERT_DIR name others)");
    }
  }
}

TEST(SystemRoots, TheVariablesReplaceTheWellKnownPlaces) {
  // Each lambda confines its EnvVar objects to the one call that reads the variables.
  RootLocations plain = [] {
    testing::EnvVar file("SSL_CERT_FILE", std::nullopt), dir("SSL_CERT_DIR", std::nullopt);
    return systemRootLocations();
  }();
  // Only the two ends of the file list are pinned, while the directories are compared whole.
  EXPECT_EQ(plain.files.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(plain.files.back(), "/etc/ssl/cert.pem");
  EXPECT_EQ(plain.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));

  RootLocations set = [] {
    testing::EnvVar file("SSL_CERT_FILE", "/srv/ca.pem"), dir("SSL_CERT_DIR", "/srv/a:/srv/b");
    return systemRootLocations();
  }();
  EXPECT_EQ(set.files, std::vector<std::string>{"/srv/ca.pem"});
  // The directory variable is split at colons: "/srv/a:/srv/b" gives two entries, and none of the
  // defaults remain.
  EXPECT_EQ(set.dirs, (std::vector<std::string>{"/srv/a", "/srv/b"}));
}

}  // namespace
}  // namespace orvane::net
