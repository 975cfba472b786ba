// The Azure cloud-storage library: it speaks the Blob service's REST protocol itself, over HTTP/1.1
// on the platform layer's sockets with TLS from OpenSSL, every request signed with the account's
// SharedKey.
//
// The account name is the storage account's name, reached at
// https://<account>.blob.core.windows.net, or "<account>@<scheme>://<host>[:<port>]" for a
// path-style endpoint (the emulator's: "devstoreaccount1@http://127.0.0.1:10000"). TLS always
// verifies the server's certificate against the system's authorities and its name against the
// host; plain http is refused for every host but the loopback, where only a local emulator
// listens. The key is the account's base64 key; it goes into no text the library reports.
//
// GetFileService makes the container when the account has none of that name. Uploads of more
// than one block (256 MB) go up as blocks committed by a block list at the end, so a failed upload
// leaves no blob behind; a download that fails removes what it wrote.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/socket.h"
#include "listing.h"
#include "sharedkey.h"
#include "storage/cloudstorageapi.h"

namespace pf = custrel::platform;
using custrel::azure::SignedRequest;

namespace {

constexpr const char *kVersion = "2021-10-04";
constexpr const char *kServiceSuffix = ".blob.core.windows.net";
// A blob of up to one block goes up in one request, a larger one block by block. Every API
// version since 2016 takes 256 MB in one request; each block costs the service a request and
// an entry of the block list, so a volume of the default sizes goes whole. The environment
// variable CUSTREL_AZURE_BLOCK_BYTES sets another block size (the tests' larger blobs).
constexpr uint64_t kBlockSize = 256u << 20;

uint64_t BlockSize() {
  const char *named = std::getenv("CUSTREL_AZURE_BLOCK_BYTES");
  if (named == nullptr || *named == 0) return kBlockSize;
  char *end = nullptr;
  const unsigned long long bytes = std::strtoull(named, &end, 10);
  return *end == 0 && bytes >= 1024 && bytes <= kBlockSize ? bytes : kBlockSize;
}
constexpr size_t kChunk = 1u << 20;
// A peer that moves no byte for this long has gone away, also for a transfer without a time-out.
constexpr uint32_t kIdleMs = 120000;
constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kMaxTextBody = 64u << 20;

std::string Utf8(const char16_t *text) {
  return text == nullptr ? std::string() : pf::NameToHost(text);
}

void Fail(IStorageOperationCallback *callback, const std::string &text) {
  if (callback != nullptr) callback->OnError(pf::NameFromHost(text).c_str());
}

std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A path segment or query value as it goes on the wire: every byte but the unreserved ones
// percent-encoded.
std::string Escaped(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string HttpDate() {
  const time_t now = static_cast<time_t>(pf::WallSeconds());
  struct tm parts {};
  gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

std::string SslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Where the account is reached.
struct Endpoint {
  std::string account;
  std::string key;
  std::string host;
  uint16_t port = 443;
  bool tls = true;
  // Path-style URLs put the account before the container: "/account/container/blob".
  bool pathStyle = false;
};

bool IsLoopback(const std::string &host) {
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

bool ParseAccount(const char16_t *accountName, const char16_t *key, Endpoint &out,
                  std::string &error) {
  const std::string text = Utf8(accountName);
  out.key = Utf8(key);
  const size_t at = text.find('@');
  out.account = text.substr(0, at);
  if (out.account.empty()) {
    error = "No storage account is named.";
    return false;
  }
  if (at == std::string::npos) {
    out.host = out.account + kServiceSuffix;
    return true;
  }
  std::string url = text.substr(at + 1);
  out.pathStyle = true;
  if (url.rfind("https://", 0) == 0) {
    url.erase(0, 8);
  } else if (url.rfind("http://", 0) == 0) {
    url.erase(0, 7);
    out.tls = false;
    out.port = 80;
  } else {
    error = "The endpoint \"" + url + "\" of the account is not an http or https address.";
    return false;
  }
  if (!url.empty() && url.back() == '/') url.pop_back();
  const size_t colon = url.rfind(':');
  out.host = url.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string digits = url.substr(colon + 1);
    char *end = nullptr;
    const unsigned long port = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != 0 || port == 0 || port > 65535) {
      error = "The endpoint \"" + url + "\" of the account has no valid port.";
      return false;
    }
    out.port = static_cast<uint16_t>(port);
  }
  if (out.host.empty() || out.host.find_first_of("/?#") != std::string::npos) {
    error = "The endpoint of the account names no host.";
    return false;
  }
  // Plain http would carry the requests and the data unprotected: only a local emulator is
  // spoken to that way.
  if (!out.tls && !IsLoopback(out.host)) {
    error = "The endpoint \"" + out.host + "\" is refused over plain http: use https.";
    return false;
  }
  return true;
}

// What a request sends as its body: nothing, bytes, or a range of an open file.
struct Body {
  const std::string *text = nullptr;
  std::FILE *file = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // for a reply that goes to no file, and for every failed one
};

// One HTTP/1.1 connection, kept open between requests of a service while the server keeps it.
class Connection {
 public:
  explicit Connection(const Endpoint &endpoint) : m_endpoint(endpoint) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    Close();
    if (m_context != nullptr) SSL_CTX_free(m_context);
  }

  // Sends the request and reads the reply; a successful reply's body goes to the file when one
  // is given. A request on a kept connection that the server had closed meanwhile is sent again
  // once on a new one.
  bool Exchange(const SignedRequest &request, const std::string &url, const Body &body,
                std::FILE *sink, uint32_t timeoutSeconds, Response &response, std::string &error) {
    m_deadline = timeoutSeconds == 0 ? 0 : pf::MonotonicMs() + uint64_t{timeoutSeconds} * 1000;
    bool retryable = false;
    if (Send(request, url, body, error, retryable) &&
        Receive(request.method, sink, response, error))
      return true;
    Close();
    if (!retryable || m_sinkWritten) return false;
    return Send(request, url, body, error, retryable) &&
           Receive(request.method, sink, response, error);
  }

 private:
  bool Connect(std::string &error) {
    uint32_t address = 0;
    if (pf::SocketResolve(m_endpoint.host.c_str(), address) == 0) {
      error = "the host \"" + m_endpoint.host + "\" cannot be found";
      return false;
    }
    m_socket = pf::SocketOpenTcp();
    if (m_socket == pf::kNoSocket ||
        pf::SocketConnect(m_socket, address, m_endpoint.port, kIdleMs) == 0) {
      error = "cannot connect to " + m_endpoint.host + ":" + std::to_string(m_endpoint.port) +
              ": " + std::strerror(static_cast<int>(pf::SocketLastError()));
      Close();
      return false;
    }
    if (!m_endpoint.tls) return true;
    if (m_context == nullptr) {
      m_context = SSL_CTX_new(TLS_client_method());
      if (m_context == nullptr || SSL_CTX_set_default_verify_paths(m_context) != 1 ||
          SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION) != 1) {
        error = "TLS cannot be set up: " + SslErrorText();
        Close();
        return false;
      }
      SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    }
    m_ssl = SSL_new(m_context);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_socket) != 1 ||
        SSL_set_tlsext_host_name(m_ssl, m_endpoint.host.c_str()) != 1 ||
        SSL_set1_host(m_ssl, m_endpoint.host.c_str()) != 1) {
      error = "TLS cannot be set up: " + SslErrorText();
      Close();
      return false;
    }
    SetIdle();
    pf::SocketWriteGuard guard;
    if (SSL_connect(m_ssl) != 1) {
      const long verified = SSL_get_verify_result(m_ssl);
      error = verified != X509_V_OK ? "the server's certificate is refused: " +
                                          std::string(X509_verify_cert_error_string(verified))
                                    : "the TLS handshake failed: " + SslErrorText();
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (m_ssl != nullptr) {
      SSL_free(m_ssl);
      m_ssl = nullptr;
    }
    if (m_socket != pf::kNoSocket) pf::SocketClose(m_socket);
    m_socket = pf::kNoSocket;
    m_buffer.clear();
  }

  // The socket gives up after the idle limit or at the transfer's deadline, whichever is first.
  bool SetIdle() {
    uint64_t limit = kIdleMs;
    if (m_deadline != 0) {
      const uint64_t now = pf::MonotonicMs();
      if (now >= m_deadline) return false;
      limit = std::min<uint64_t>(limit, m_deadline - now);
    }
    pf::SocketSetTimeouts(m_socket, static_cast<uint32_t>(std::max<uint64_t>(limit, 1)));
    return true;
  }

  bool Write(const char *data, size_t length, std::string &error) {
    while (length > 0) {
      if (!SetIdle()) {
        error = "the transfer ran out of time";
        return false;
      }
      int64_t sent;
      if (m_ssl != nullptr) {
        pf::SocketWriteGuard guard;
        const int n = SSL_write(m_ssl, data, static_cast<int>(std::min<size_t>(length, 1 << 30)));
        sent = n > 0 ? n : -1;
      } else {
        sent = pf::SocketSend(m_socket, data, length);
      }
      if (sent <= 0) {
        error = "the connection broke while sending";
        return false;
      }
      data += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }

  // More bytes into the buffer; false at the end of the stream or on a failure.
  bool Fill(std::string &error) {
    if (!SetIdle()) {
      error = "the transfer ran out of time";
      return false;
    }
    char data[1 << 16];
    int64_t got;
    if (m_ssl != nullptr) {
      const int n = SSL_read(m_ssl, data, sizeof data);
      got = n > 0 ? n : (SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    } else {
      got = pf::SocketRecv(m_socket, data, sizeof data);
    }
    if (got <= 0) {
      error = got == 0 ? "the server closed the connection" : "the connection broke or timed out";
      return false;
    }
    m_buffer.append(data, static_cast<size_t>(got));
    return true;
  }

  bool Send(const SignedRequest &request, const std::string &url, const Body &body,
            std::string &error, bool &retryable) {
    // Only a request on a kept connection is worth a second attempt: the server may have closed
    // it while it lay idle.
    retryable = m_socket != pf::kNoSocket;
    if (m_socket == pf::kNoSocket && !Connect(error)) return false;
    std::string head = request.method + " " + url + " HTTP/1.1\r\nHost: " + m_endpoint.host;
    if (m_endpoint.port != (m_endpoint.tls ? 443 : 80))
      head += ":" + std::to_string(m_endpoint.port);
    head += "\r\n";
    for (const auto &[name, value] : request.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!Write(head.data(), head.size(), error)) return false;
    if (body.text != nullptr) return Write(body.text->data(), body.text->size(), error);
    if (body.file == nullptr) return true;
    std::vector<char> chunk(kChunk);
    uint64_t left = body.length;
    if (fseeko(body.file, static_cast<off_t>(body.offset), SEEK_SET) != 0) {
      error = std::string("the local file cannot be read: ") + std::strerror(errno);
      Close();
      retryable = false;
      return false;
    }
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (std::fread(chunk.data(), 1, want, body.file) != want) {
        error = "the local file cannot be read (it changed while it was sent)";
        Close();
        retryable = false;
        return false;
      }
      if (!Write(chunk.data(), want, error)) return false;
      left -= want;
    }
    return true;
  }

  bool ReadLine(std::string &line, std::string &error) {
    size_t end;
    while ((end = m_buffer.find("\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes) {
        error = "the server's reply has a header line that is too long";
        return false;
      }
      if (!Fill(error)) return false;
    }
    line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 2);
    return true;
  }

  // Hands the next bytes of the body, at most count, to the file or the text.
  bool Take(uint64_t count, std::FILE *to, std::string &text, std::string &error) {
    while (count > 0) {
      if (m_buffer.empty() && !Fill(error)) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_buffer.size()));
      if (to != nullptr) {
        if (std::fwrite(m_buffer.data(), 1, n, to) != n) {
          error = std::string("the local file cannot be written: ") + std::strerror(errno);
          return false;
        }
        m_sinkWritten = true;
      } else {
        if (text.size() + n > kMaxTextBody) {
          error = "the server's reply is too long";
          return false;
        }
        text.append(m_buffer, 0, n);
      }
      m_buffer.erase(0, n);
      count -= n;
    }
    return true;
  }

  bool Receive(const std::string &method, std::FILE *sink, Response &response, std::string &error) {
    m_sinkWritten = false;
    response = Response();
    std::string line;
    do {
      if (!ReadLine(line, error)) return false;
      if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
        error = "the server's reply is not HTTP";
        return false;
      }
      response.status = std::atoi(line.c_str() + 9);
      response.headers.clear();
      for (;;) {
        if (!ReadLine(line, error)) return false;
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        response.headers.emplace_back(Lower(line.substr(0, colon)), value);
      }
    } while (response.status == 100);
    std::string length, encoding, connection;
    for (const auto &[name, value] : response.headers) {
      if (name == "content-length") length = value;
      if (name == "transfer-encoding") encoding = Lower(value);
      if (name == "connection") connection = Lower(value);
    }
    std::FILE *to = response.status >= 200 && response.status < 300 ? sink : nullptr;
    bool keep = connection != "close";
    const bool empty = method == "HEAD" || response.status == 204 || response.status == 304;
    if (empty) {
    } else if (encoding.find("chunked") != std::string::npos) {
      for (;;) {
        if (!ReadLine(line, error)) return false;
        char *end = nullptr;
        const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str()) {
          error = "the server's reply has a damaged chunk";
          return false;
        }
        if (size == 0) {
          while (ReadLine(line, error) && !line.empty()) {
          }
          if (!error.empty()) return false;
          break;
        }
        if (!Take(size, to, response.body, error) || !ReadLine(line, error)) return false;
      }
    } else if (!length.empty()) {
      char *end = nullptr;
      const unsigned long long size = std::strtoull(length.c_str(), &end, 10);
      if (*end != 0) {
        error = "the server's reply has a damaged length";
        return false;
      }
      if (!Take(size, to, response.body, error)) {
        if (error == "the server closed the connection") error = "the server's reply was cut off";
        return false;
      }
    } else {
      // The body runs to the end of the connection.
      keep = false;
      std::string ignored;
      while (Fill(ignored)) {
        if (!Take(m_buffer.size(), to, response.body, error)) return false;
      }
      if (!Take(m_buffer.size(), to, response.body, error)) return false;
    }
    if (!keep) Close();
    return true;
  }

  Endpoint m_endpoint;
  SSL_CTX *m_context = nullptr;
  SSL *m_ssl = nullptr;
  int m_socket = pf::kNoSocket;
  std::string m_buffer;
  uint64_t m_deadline = 0;
  bool m_sinkWritten = false;
};

// The account's requests: each is signed and sent on the account's connection.
class Account {
 public:
  explicit Account(Endpoint endpoint) : m_endpoint(std::move(endpoint)), m_link(m_endpoint) {}

  // The request's path for the container and blob ("" for the account itself).
  std::string Path(const std::string &container, const std::string &blob = std::string()) const {
    std::string path = m_endpoint.pathStyle ? "/" + m_endpoint.account : std::string();
    if (!container.empty()) path += "/" + Escaped(container);
    if (!blob.empty()) path += "/" + Escaped(blob);
    return path.empty() ? "/" : path;
  }

  // Sends a request; false with the text for OnError when it could not be made or the service
  // refused it (a status not in accepted).
  bool Call(const std::string &what, SignedRequest request, const Body &body, std::FILE *sink,
            uint32_t timeoutSeconds, Response &response, std::string &error,
            std::initializer_list<int> accepted = {}) {
    request.headers.push_back({"x-ms-date", HttpDate()});
    request.headers.push_back({"x-ms-version", kVersion});
    const uint64_t size = body.text != nullptr ? body.text->size() : body.length;
    if (request.method == "PUT" || request.method == "POST" || size > 0)
      request.headers.push_back({"Content-Length", std::to_string(size)});
    std::string authorization, reason;
    if (!custrel::azure::Authorization(request, m_endpoint.account, m_endpoint.key, authorization,
                                       reason)) {
      error = what + " failed: " + reason;
      return false;
    }
    request.headers.push_back({"Authorization", authorization});
    std::string url = request.path;
    for (size_t i = 0; i < request.query.size(); ++i)
      url += (i == 0 ? "?" : "&") + request.query[i].first + "=" + Escaped(request.query[i].second);
    if (!m_link.Exchange(request, url, body, sink, timeoutSeconds, response, reason)) {
      error = what + " failed: " + reason + ".";
      return false;
    }
    if (response.status >= 200 && response.status < 300) return true;
    if (std::find(accepted.begin(), accepted.end(), response.status) != accepted.end()) return true;
    error = custrel::azure::ErrorText(what, response.status, response.body);
    return false;
  }

  const Endpoint &endpoint() const { return m_endpoint; }

 private:
  Endpoint m_endpoint;
  Connection m_link;
};

SignedRequest MakeRequest(const char *method, std::string path,
                          std::vector<std::pair<std::string, std::string>> query = {}) {
  SignedRequest request;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// A blob name the service can keep: not empty, no separators (the destination's names are plain
// file names).
bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

class AzureService final : public IFileService {
 public:
  AzureService(Endpoint endpoint, std::string container)
      : m_account(std::move(endpoint)), m_container(std::move(container)) {}

  // Makes the container unless it exists.
  bool Make(std::string &error) {
    Response response;
    return m_account.Call(
               "Creating the container \"" + m_container + "\"",
               MakeRequest("PUT", m_account.Path(m_container), {{"restype", "container"}}), Body(),
               nullptr, 0, response, error, {409}) &&
           (response.status != 409 || ContainerExists(response, error));
  }

  int List(IStorageOperationCallback *callback) override {
    std::vector<custrel::azure::BlobEntry> blobs;
    std::string marker, error;
    const std::string what = "Listing the container \"" + m_container + "\"";
    do {
      std::vector<std::pair<std::string, std::string>> query = {{"restype", "container"},
                                                                {"comp", "list"}};
      if (!marker.empty()) query.push_back({"marker", marker});
      Response response;
      std::string next, reason;
      if (!m_account.Call(what, MakeRequest("GET", m_account.Path(m_container), query), Body(),
                          nullptr, 0, response, error)) {
        Fail(callback, error);
        return 0;
      }
      std::vector<custrel::azure::BlobEntry> page;
      if (!custrel::azure::ParseBlobList(response.body, page, next, reason)) {
        Fail(callback, what + " failed: " + reason);
        return 0;
      }
      blobs.insert(blobs.end(), page.begin(), page.end());
      marker = next;
    } while (!marker.empty());
    // Every page arrived whole before the first item is reported.
    if (callback != nullptr)
      for (const auto &blob : blobs)
        callback->OnItem(pf::NameFromHost(blob.name).c_str(), blob.size, 0, &blob.modified);
    return 1;
  }

  int Upload(const char16_t *remoteName, const char16_t *localPath, uint32_t timeoutSeconds,
             IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    const std::string what = "Uploading the blob \"" + name + "\"";
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    std::FILE *from = localPath != nullptr ? pf::OpenHostFile(localPath, "rb") : nullptr;
    struct stat st {};
    if (from == nullptr || ::fstat(fileno(from), &st) != 0) {
      Fail(callback,
           "The file \"" + Utf8(localPath) + "\" cannot be read: " + std::strerror(errno));
      if (from != nullptr) std::fclose(from);
      return 0;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(from, &std::fclose);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string error;
    Response response;
    const std::string path = m_account.Path(m_container, name);
    const uint64_t block = BlockSize();
    if (size <= block) {
      SignedRequest request = MakeRequest("PUT", path);
      request.headers.push_back({"x-ms-blob-type", "BlockBlob"});
      request.headers.push_back({"Content-Type", "application/octet-stream"});
      Body body;
      body.file = from;
      body.length = size;
      if (!m_account.Call(what, request, body, nullptr, timeoutSeconds, response, error)) {
        Fail(callback, error);
        return 0;
      }
      return 1;
    }
    // The blocks stay uncommitted, and the blob untouched, until the list of every block is put.
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    const uint64_t started = pf::MonotonicMs();
    for (uint64_t offset = 0, index = 0; offset < size; offset += block, ++index) {
      char number[32];
      std::snprintf(number, sizeof number, "block-%08llu", static_cast<unsigned long long>(index));
      const std::string id = custrel::azure::Base64(number);
      list += "<Latest>" + id + "</Latest>";
      Body body;
      body.file = from;
      body.offset = offset;
      body.length = std::min(block, size - offset);
      SignedRequest request = MakeRequest("PUT", path, {{"comp", "block"}, {"blockid", id}});
      if (!m_account.Call(what, request, body, nullptr, Remaining(timeoutSeconds, started),
                          response, error)) {
        Fail(callback, error);
        return 0;
      }
    }
    list += "</BlockList>";
    SignedRequest request = MakeRequest("PUT", path, {{"comp", "blocklist"}});
    request.headers.push_back({"Content-Type", "application/xml"});
    Body body;
    body.text = &list;
    if (!m_account.Call(what, request, body, nullptr, Remaining(timeoutSeconds, started), response,
                        error)) {
      Fail(callback, error);
      return 0;
    }
    return 1;
  }

  int Download(const char16_t *remoteName, const char16_t *localPath, uint32_t timeoutSeconds,
               IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    std::string host;
    std::FILE *to = localPath != nullptr && pf::ToHostPath(localPath, host)
                        ? std::fopen(host.c_str(), "wbe")
                        : nullptr;
    if (to == nullptr) {
      Fail(callback,
           "The file \"" + Utf8(localPath) + "\" cannot be written: " + std::strerror(errno));
      return 0;
    }
    Response response;
    std::string error;
    bool done = m_account.Call("Downloading the blob \"" + name + "\"",
                               MakeRequest("GET", m_account.Path(m_container, name)), Body(), to,
                               timeoutSeconds, response, error);
    if (std::fclose(to) != 0 && done) {
      done = false;
      error = "The file \"" + Utf8(localPath) + "\" cannot be written: " + std::strerror(errno);
    }
    if (!done) {
      std::remove(host.c_str());
      Fail(callback, error);
      return 0;
    }
    return 1;
  }

  int Delete(const char16_t *remoteName, IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    Response response;
    std::string error;
    if (!m_account.Call("Deleting the blob \"" + name + "\"",
                        MakeRequest("DELETE", m_account.Path(m_container, name)), Body(), nullptr,
                        0, response, error)) {
      Fail(callback, error);
      return 0;
    }
    return 1;
  }

 private:
  // The service answers 409 for a container that exists and for one being deleted.
  bool ContainerExists(const Response &response, std::string &error) {
    if (response.body.find("ContainerAlreadyExists") != std::string::npos) return true;
    error = custrel::azure::ErrorText("Creating the container \"" + m_container + "\"",
                                      response.status, response.body);
    return false;
  }

  // What is left of a transfer's time-out after the time it took so far (0: none).
  static uint32_t Remaining(uint32_t timeoutSeconds, uint64_t started) {
    if (timeoutSeconds == 0) return 0;
    const uint64_t spent = (pf::MonotonicMs() - started) / 1000;
    return spent >= timeoutSeconds ? 1 : static_cast<uint32_t>(timeoutSeconds - spent);
  }

  Account m_account;
  std::string m_container;
};

bool OpenAccount(const char16_t *accountName, const char16_t *key, Endpoint &endpoint,
                 IStorageOperationCallback *callback) {
  OPENSSL_init_ssl(0, nullptr);
  std::string error;
  if (!ParseAccount(accountName, key, endpoint, error)) {
    Fail(callback, error);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) IFileService *GetFileService(
    const char16_t *accountName, const char16_t *key, const char16_t *containerName,
    IStorageOperationCallback *callback) {
  Endpoint endpoint;
  if (!OpenAccount(accountName, key, endpoint, callback)) return nullptr;
  const std::string container = Utf8(containerName);
  if (!IsPlainName(container)) {
    Fail(callback, "The container name \"" + container + "\" is not valid.");
    return nullptr;
  }
  auto service = std::make_unique<AzureService>(std::move(endpoint), container);
  std::string error;
  if (!service->Make(error)) {
    Fail(callback, error);
    return nullptr;
  }
  return service.release();
}

__attribute__((visibility("default"))) void FreeFileService(IFileService *service) {
  delete static_cast<AzureService *>(service);
}

__attribute__((visibility("default"))) int ListFileServices(const char16_t *accountName,
                                                            const char16_t *key,
                                                            const char16_t *prefix,
                                                            IStorageOperationCallback *callback) {
  Endpoint endpoint;
  if (!OpenAccount(accountName, key, endpoint, callback)) return 0;
  Account account(std::move(endpoint));
  std::vector<std::string> names;
  std::string marker, error;
  do {
    std::vector<std::pair<std::string, std::string>> query = {{"comp", "list"}};
    if (prefix != nullptr && *prefix != 0) query.push_back({"prefix", Utf8(prefix)});
    if (!marker.empty()) query.push_back({"marker", marker});
    Response response;
    std::string next, reason;
    if (!account.Call("Listing the containers", MakeRequest("GET", account.Path(""), query), Body(),
                      nullptr, 0, response, error)) {
      Fail(callback, error);
      return 0;
    }
    std::vector<std::string> page;
    if (!custrel::azure::ParseContainerList(response.body, page, next, reason)) {
      Fail(callback, "Listing the containers failed: " + reason);
      return 0;
    }
    names.insert(names.end(), page.begin(), page.end());
    marker = next;
  } while (!marker.empty());
  if (callback != nullptr)
    for (const auto &name : names) callback->OnFolder(pf::NameFromHost(name).c_str());
  return 1;
}

}  // extern "C"
