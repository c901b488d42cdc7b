// A small blocking HTTP(S) GET client for the updater, on Boost.Beast and OpenSSL.
//
// HTTPS verifies the server against the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured, which is how tests trust their own authority), with SNI and
// host-name (or IP address) verification, TLS 1.2 or later. Redirects are not followed
// (a redirect is a status other than 200 to the callers) and no proxy is used, so every
// byte comes from the address that passed the address rules.
//
// Threads: a response is used by one thread at a time. The context given to HttpGet stays
// attached to the response: when it is done (cancelled or past its deadline), the
// connection is closed from the cancelling thread and a blocked Read returns the
// context's error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "updater/address.h"

namespace tovix::updater {

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // The Content-Length header, when the server sent one.
  std::optional<std::uint64_t> content_length() const;
  // Reads body bytes into `out`; 0 at the end of the body.
  Result<std::size_t> Read(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects, sends "GET" with `headers` (and Host) and reads the status line and headers.
Result<std::unique_ptr<HttpResponse>> HttpGet(const Context& ctx, const Address& address,
                                              std::span<const HttpHeader> headers);

}  // namespace tovix::updater
