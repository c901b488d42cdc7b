// The settings every outgoing TLS connection of this program makes on its OpenSSL handle
// before the handshake. No threads or state of its own.
#pragma once

#include <string>

struct ssl_st;

namespace tovix::crypto {

// TLS 1.2 or later, the peer's certificate verified against the trusted authorities, and
// the name it must carry: a DNS name (also sent as SNI) or an IP address literal (never
// sent as SNI). False when OpenSSL refuses one of them.
bool PrepareTlsClient(ssl_st* handle, const std::string& host);

}  // namespace tovix::crypto
