// TCP with GnuTLS TLS 1.3 over loopback, the reference the transport and
// session benchmarks put their QUIC figures beside: both sides present Ed25519
// certificates and accept exactly the other's, ALPN "vm/1", no tickets.
// Blocking sockets; a failure ends the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "kernel/src/identity.h"

namespace vemor::bench {

[[noreturn]] inline void tcp_tls_die(const std::string& what) {
  std::fprintf(stderr, "TCP + TLS: %s\n", what.c_str());
  std::exit(1);
}

struct TcpTls {
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;
  const identity::ServerIdentity* peer = nullptr;

  TcpTls() = default;
  TcpTls(const TcpTls&) = delete;
  TcpTls& operator=(const TcpTls&) = delete;
  ~TcpTls() {
    if (creds) gnutls_certificate_free_credentials(creds);
    if (priority) gnutls_priority_deinit(priority);
  }
};

inline int tcp_tls_verify_peer(gnutls_session_t session) {
  auto* side = static_cast<TcpTls*>(gnutls_session_get_ptr(session));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return -1;
  const Bytes& want = side->peer->cert;
  return std::equal(want.begin(), want.end(), certs[0].data, certs[0].data + certs[0].size) ? 0 : -1;
}

// Credentials presenting `own` and accepting only `peer` (which must outlive them).
inline void init_tcp_tls(TcpTls& t, const identity::ServerIdentity& own, const identity::ServerIdentity& peer) {
  t.peer = &peer;
  gnutls_certificate_allocate_credentials(&t.creds);
  gnutls_datum_t cert{const_cast<unsigned char*>(own.cert.data()), static_cast<unsigned>(own.cert.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(own.key.data()), static_cast<unsigned>(own.key.size())};
  if (gnutls_certificate_set_x509_key_mem2(t.creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) < 0)
    tcp_tls_die("certificate");
  gnutls_certificate_set_verify_function(t.creds, tcp_tls_verify_peer);
  gnutls_priority_init(&t.priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
}

// A TLS session over the connected socket, its handshake done.
inline gnutls_session_t tls_session(TcpTls& t, bool server, int fd) {
  gnutls_session_t s;
  gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  gnutls_priority_set(s, t.priority);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, t.creds);
  gnutls_session_set_ptr(s, &t);
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("vm/1")), 4};
  gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_transport_set_int(s, fd);
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) tcp_tls_die(std::string("handshake: ") + gnutls_strerror(rc));
  return s;
}

// Sends all of `data` in records of at most 16 KiB.
inline void tls_send_all(gnutls_session_t s, const std::uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = gnutls_record_send(s, data + off, std::min<std::size_t>(16384, size - off));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) tcp_tls_die("send");
    off += static_cast<std::size_t>(n);
  }
}

// The next record's bytes (at most buf's size); 0 at the end.
inline ssize_t tls_recv(gnutls_session_t s, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    ssize_t n = gnutls_record_recv(s, buf, size);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    return n < 0 ? 0 : n;
  }
}

// Ends our side, reads the peer's rest until its end, and lets the session go.
inline void tls_finish(gnutls_session_t s, int fd) {
  std::uint8_t buf[16384];
  gnutls_bye(s, GNUTLS_SHUT_WR);
  while (tls_recv(s, buf, sizeof buf) > 0) {
  }
  gnutls_deinit(s);
  close(fd);
}

inline int tcp_listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) tcp_tls_die("listen");
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) tcp_tls_die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace vemor::bench
