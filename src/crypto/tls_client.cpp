/*
 * Sets TLS version, peer verification and expected peer name on an OpenSSL handle before its
 * handshake; the host text decides between an address check and a DNS name check with SNI.
 */
#include "crypto/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tovix::crypto {

namespace {

bool IsAddressLiteral(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  if (address == nullptr) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

}  // namespace

bool PrepareTlsClient(SSL* handle, const std::string& host) {
  if (handle == nullptr || SSL_set_min_proto_version(handle, TLS1_2_VERSION) != 1) return false;
  // Without a callback OpenSSL's own verdict stands: a certificate that fails verification ends
  // the handshake.
  SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);
  if (IsAddressLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name is a macro with a C cast; this is its expansion.
  if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    return false;
  }
  return SSL_set1_host(handle, host.c_str()) == 1;
}

}  // namespace tovix::crypto
