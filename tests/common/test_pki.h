// A certificate authority and a server certificate made at test time with the openssl
// command, for TLS servers on 127.0.0.1 that clients trust through SSL_CERT_FILE.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tovix::testing {

// A temporary directory with ca.pem, server.pem and server.key (the server certificate
// names 127.0.0.1 and localhost). Removed on destruction.
struct TestPki {
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  static std::unique_ptr<TestPki> Create() {
    char pattern[] = "/tmp/tovix-pki-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return nullptr;
    auto pki = std::make_unique<TestPki>();
    pki->dir = pattern;
    pki->ca_file = pki->dir + "/ca.pem";
    pki->cert_file = pki->dir + "/server.pem";
    pki->key_file = pki->dir + "/server.key";
    const std::string& d = pki->dir;
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
    auto run = [](const std::string& command) {
      return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    const bool ok =
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
            " -subj /CN=tovix-test-ca -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
            d + "/ca.key -out " + pki->ca_file) &&
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
            " -keyout " + pki->key_file + " -out " + d + "/server.csr") &&
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + pki->ca_file +
            " -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " +
            pki->cert_file);
    if (!ok) return nullptr;
    return pki;
  }

  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace tovix::testing
