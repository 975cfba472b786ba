// The TLS functions that sockets use, as one table filled from the linked OpenSSL. Tests put a
// table with gaps in its place to reach the paths taken when the TLS library is missing.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace custrel::net {

struct SSLFunctions {
  int (*SSL_shutdown)(SSL *);
  int (*SSL_connect)(SSL *);
  int (*SSL_accept)(SSL *);
  int (*SSL_read)(SSL *, void *, int);
  int (*SSL_write)(SSL *, const void *, int);
  int (*SSL_use_certificate_file)(SSL *, const char *, int);
  int (*SSL_use_PrivateKey_file)(SSL *, const char *, int);
  int (*SSL_check_private_key)(const SSL *);
  SSL_CTX *(*SSL_CTX_new)(const SSL_METHOD *);
  void (*SSL_CTX_free)(SSL_CTX *);
  SSL *(*SSL_new)(SSL_CTX *);
  void (*SSL_free)(SSL *);
  int (*SSL_set_fd)(SSL *, int);
  int (*SSL_get_fd)(const SSL *);
  const SSL_METHOD *(*TLS_server_method)();
  const SSL_METHOD *(*TLS_client_method)();
  // Verification of the peer.
  int (*SSL_CTX_set_default_verify_paths)(SSL_CTX *);
  int (*SSL_CTX_load_verify_locations)(SSL_CTX *, const char *, const char *);
  void (*SSL_CTX_set_verify)(SSL_CTX *, int, SSL_verify_cb);
  int (*SSL_set1_host)(SSL *, const char *);
  long (*SSL_ctrl)(SSL *, int, long, void *);
  long (*SSL_CTX_ctrl)(SSL_CTX *, int, long, void *);
  long (*SSL_get_verify_result)(const SSL *);
  X509 *(*SSL_get1_peer_certificate)(const SSL *);
  int (*SSL_get_error)(const SSL *, int);
  X509_VERIFY_PARAM *(*SSL_get0_param)(SSL *);
};

// The table in force.
const SSLFunctions &SSLTable();
// Puts a table in place (nullptr: the linked library's); the caller keeps it alive.
void SetSSLTable(const SSLFunctions *table);
// The table of the linked library.
const SSLFunctions &LinkedSSLTable();

}  // namespace custrel::net
