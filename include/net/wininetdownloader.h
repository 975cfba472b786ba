// A small HTTP(S) download of one URL with an optional extra request header: the body goes to a
// sink in blocks, a local file (CFileWinInetDownloader) or a memory block
// (CMemoryWinInetDownloader). It speaks over the library's own socket: an https URL is TLS with
// the server verified (certificate and host name, the trust of CNetworkSocket), and only the
// status 200 counts. A redirect is followed (up to five) only to an https address; the proxy is
// the system's, from the environment ("http_proxy", "https_proxy", "no_proxy"; an https URL
// goes through its proxy in a CONNECT tunnel).
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/memblock.h"

class CReplacementFile;

// The progress callback of downloads and S3 transfers: the caller's context, the source name,
// the target name (either may be null), the total size (0 when unknown) and the bytes moved so
// far. The downloader stops, keeping what came, when it answers 0.
typedef int (*CTransferProgressCallback)(void *context, const char16_t *source,
                                         const char16_t *target, uint64_t total, uint64_t done);

class CUSTREL_API CWinInetDownloader {
 public:
  // The most redirects followed for one download.
  static constexpr int kMaxRedirects = 5;

  // headers: complete header lines, each ending in "\r\n"; null or empty for none.
  CWinInetDownloader(const char16_t *url, const char16_t *headers,
                     CTransferProgressCallback callback, void *context);
  CWinInetDownloader(const CWinInetDownloader &other) = default;
  CWinInetDownloader &operator=(const CWinInetDownloader &other) = default;
  virtual ~CWinInetDownloader();

  // The system's proxy for the scheme ("http" or "https"): the proxy-list text of the
  // environment (ProxyListFromEnvironment) read by ParseProxyList. 1 with host and port set;
  // 0 with both unchanged when there is none (or it names no port).
  static int ReadAutoProxyInformation(const char16_t *scheme, KString &host, unsigned &port);
  // A proxy-list text of blank-separated entries: one "host:port" for every scheme, or
  // "scheme=host:port" entries (the last one of the scheme, compared without regard to case,
  // counts; a single entry of that form counts only for its scheme). 1 with host and port set;
  // 0 with both unchanged when the text names no proxy with a port for the scheme.
  static int ParseProxyList(const char16_t *list, const char16_t *scheme, KString &host,
                            unsigned &port);
  // The proxy-list text of the environment: "http=host:port" from "http_proxy" and
  // "https=host:port" from "https_proxy" (or their upper-case forms), a scheme and credentials
  // in the values left aside; empty when neither is set.
  static KString ProxyListFromEnvironment();
  // 1 when "no_proxy" (or "NO_PROXY") names the host: "*", the host itself, or a domain of it
  // ("example.com" and ".example.com" both cover "www.example.com").
  static int IsProxyBypassed(const char16_t *host);

  // Redirects are followed unless turned off (the signing service of S3 allows none).
  void SetFollowRedirects(bool follow) { m_bFollowRedirects = follow; }
  // Only https URLs are fetched when set (a plain http URL fails at once).
  void SetHttpsOnly(bool httpsOnly) { m_bHttpsOnly = httpsOnly; }
  // The status code of the last answer (0 when none came) and why the last download failed.
  unsigned GetStatusCode() const { return m_StatusCode; }
  const KString &GetErrorText() const { return m_ErrorText; }

 protected:
  // Stores one received block; 0 stops the download as a failure.
  virtual int WriteData(unsigned char *data, unsigned size) = 0;
  // The transfer: 1 when the status was 200 and the body came whole into WriteData (or the
  // callback stopped it); else 0.
  int DownloadData();

  KString m_URL;
  KString m_Headers;
  CTransferProgressCallback m_pCallback;
  void *m_pContext;
  bool m_bFollowRedirects = true;
  bool m_bHttpsOnly = false;
  unsigned m_StatusCode = 0;
  KString m_ErrorText;

 private:
  // One request to one URL; 1 done, 0 failed, 2 with a redirect to follow in location.
  int FetchOnce(const KString &url, KString &location);
};

class CUSTREL_API CFileWinInetDownloader : public CWinInetDownloader {
 public:
  CFileWinInetDownloader(const char16_t *url, const char16_t *headers,
                         CTransferProgressCallback callback, void *context);
  CFileWinInetDownloader(const CFileWinInetDownloader &other) = default;
  CFileWinInetDownloader &operator=(const CFileWinInetDownloader &other) = default;
  ~CFileWinInetDownloader() override;

  // Downloads into the file: the body goes to a new file beside it, which takes the file's
  // place only after a successful download; a failed one leaves the file as it was. 1 on
  // success.
  int Download(const char16_t *localFile);

 protected:
  int WriteData(unsigned char *data, unsigned size) override;

  // The file being written during Download (not owned).
  CReplacementFile *m_pFile = nullptr;
};

class CUSTREL_API CMemoryWinInetDownloader : public CWinInetDownloader {
 public:
  CMemoryWinInetDownloader(CDynamicMemoryBlock &block, const char16_t *url, const char16_t *headers,
                           CTransferProgressCallback callback, void *context);
  CMemoryWinInetDownloader(const CMemoryWinInetDownloader &other) = default;
  ~CMemoryWinInetDownloader() override;

  // Appends the body to the block (which is not emptied first); on success with appendNull
  // also a zero 16-bit unit. 1 on success.
  int Download(int appendNull);

 protected:
  int WriteData(unsigned char *data, unsigned size) override;

  CDynamicMemoryBlock &m_Block;
};
