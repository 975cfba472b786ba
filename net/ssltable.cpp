/*
 * Keeps one atomic pointer that decides which set of TLS functions callers get. While it is null,
 * SSLTable falls back to the constant table of linked functions; SetSSLTable swaps it at run time.
 */
#include "net/ssltable.h"

#include <atomic>

namespace custrel::net {

namespace {

long GetVerifyResult(const SSL *ssl) { return ::SSL_get_verify_result(ssl); }

// Filled by position, so the order must follow the fields of SSLFunctions; SSL_connect and
// SSL_accept swapped would still compile.
const SSLFunctions kLinked = {
    ::SSL_shutdown,
    ::SSL_connect,
    ::SSL_accept,
    ::SSL_read,
    ::SSL_write,
    ::SSL_use_certificate_file,
    ::SSL_use_PrivateKey_file,
    ::SSL_check_private_key,
    ::SSL_CTX_new,
    ::SSL_CTX_free,
    ::SSL_new,
    ::SSL_free,
    ::SSL_set_fd,
    ::SSL_get_fd,
    ::TLS_server_method,
    ::TLS_client_method,
    ::SSL_CTX_set_default_verify_paths,
    ::SSL_CTX_load_verify_locations,
    ::SSL_CTX_set_verify,
    ::SSL_set1_host,
    ::SSL_ctrl,
    ::SSL_CTX_ctrl,
    GetVerifyResult,
    ::SSL_get1_peer_certificate,
    ::SSL_get_error,
    ::SSL_get0_param,
};

std::atomic<const SSLFunctions *> g_table{nullptr};

}  // namespace

const SSLFunctions &LinkedSSLTable() { return kLinked; }

const SSLFunctions &SSLTable() {
  // Loaded once, so the null test and the dereference use the same pointer.
  const SSLFunctions *t = g_table.load(std::memory_order_acquire);
  return t != nullptr ? *t : kLinked;
}

void SetSSLTable(const SSLFunctions *table) { g_table.store(table, std::memory_order_release); }

}  // namespace custrel::net
