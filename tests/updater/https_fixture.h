// Test helpers for the updater: a certificate authority and server certificate made at
// test time with the openssl command (trusted through SSL_CERT_FILE), a small HTTPS server
// on 127.0.0.1 with routes the test sets, and zip packages built with libzip.
#pragma once

#include "common/test_pki.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace tovix::updater::testing {

using tovix::testing::TestPki;

// What the server answers on one path.
struct Route {
  int status = 200;
  std::string body{};
  std::string file{};       // when set, the body is this file's content
  bool chunked = false;     // no Content-Length (chunked transfer)
  bool hold = false;        // send the headers, then wait until the server stops
};

// One request as the server saw it.
struct SeenRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

class HttpsServer {
 public:
  static std::unique_ptr<HttpsServer> Start(const TestPki& pki);
  ~HttpsServer();

  void Set(const std::string& path, Route route);
  // "https://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  std::string origin() const;
  std::vector<SeenRequest> Requests();
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  // Releases held responses and stops accepting; joins every thread.
  void Stop();

 private:
  struct Impl;
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One zip entry to build.
struct ZipEntry {
  std::string name{};
  std::string data{};
  mode_t mode = S_IFREG | 0644;  // type and permission bits, stored as Unix attributes
  bool store_dos = false;        // store DOS attributes (0) instead of Unix ones
};

// Writes a zip of `entries` to `path` (deflate, fast level); false on failure.
bool MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Lowercase hex SHA-256 of the file at `path`.
std::string FileSha256(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);

// A temporary directory, removed on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

}  // namespace tovix::updater::testing
