// CAmazonS3API: the library's client of the Amazon S3 REST interface. One connection per request
// (HTTP/1.0, path-style addresses), every request signed with signature version 2 (HMAC-SHA1 of
// the account's secret key, or a signature fetched from a signing service). The outcome of the
// last request (status, headers, the parsed XML document, the service's error code and message)
// stays in the object for the caller.
//
// Safety: the public endpoint is reached over TLS with the server verified; a host or proxy text
// without "(ssl)" is plain HTTP because the caller asked for it. Every upload is signed with its
// Content-MD5, which the server checks; a download is written beside its target and takes the
// target's place only when it came whole with the expected status (and matches the MD5 that its
// ETag carries). The debug log never holds the secret key or the signature.
#pragma once

#include <cstdint>
#include <string>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"
#include "foundation/xmlreader.h"
#include "net/wininetdownloader.h"

class CNetworkSocket;

class CUSTREL_API CAmazonS3API {
 public:
  // The public endpoint, reached over TLS on port 443.
  static const char16_t *const DEFAULT_HOST;
  // The keys a listing page asks for.
  static constexpr unsigned kListPageKeys = 250;
  // Connection attempts of one request, and the pause after each failed one but the last.
  static constexpr int kConnectAttempts = 10;
  static constexpr uint32_t kConnectPauseMs = 10000;
  // The setting of the signing-service hosts (';'-separated) that are given the secret key
  // with each string to sign; any other service gets an empty secret.
  static const char16_t *const SIGNING_SECRET_HOSTS_SETTING;

  class CUSTREL_API CHTTPHeaderItem {
   public:
    KString Name;
    KString Value;
  };

  class CUSTREL_API CResponseInfo {
   public:
    CResponseInfo() = default;
    CResponseInfo(const CResponseInfo &) = delete;
    CResponseInfo &operator=(const CResponseInfo &) = delete;

    // The HTTP status, or the error code of an internal failure (a socket error or 0).
    unsigned Code = 0;
    KString StatusText;
    ClassLinkList2<CHTTPHeaderItem> Headers;
    CXMLReader Document;
    // The "Code" and "Message" of an S3 error document, or "InternalError" and the text of an
    // internal failure.
    KString ServiceErrorCode;
    KString ServiceErrorMessage;
  };

  // One entry of a bucket listing.
  class CUSTREL_API CBucketInfo {
   public:
    KString Name;
    SYSTEMTIME CreationDate{};
    // By the creation date (year to second), ascending.
    int Compare(const CBucketInfo &other) const;
  };

  // One entry of an object listing.
  class CUSTREL_API CObjectInfo {
   public:
    KString Key;
    KString ETag;  // with its quotes
    KString OwnerID;
    KString OwnerDisplayName;
    uint64_t Size = 0;
    SYSTEMTIME LastModified{};
    // By the last-modified time (year to second), ascending.
    int Compare(const CObjectInfo &other) const;
  };

  CAmazonS3API();
  // Copies the connection settings; the outcome starts empty.
  CAmazonS3API(const CAmazonS3API &other);
  // Copies the settings and, of the outcome, the code, the status text and both service texts.
  CAmazonS3API &operator=(const CAmazonS3API &other);
  virtual ~CAmazonS3API();

  // A null host selects the public endpoint (over TLS; a port of 80 or 0 then means 443). A
  // host followed by "(ssl)" is reached over TLS. signURLs: '|'-separated signing-service
  // addresses, empty or null for local signing.
  void SetLoginInfo(const char16_t *accessKey, const char16_t *secretKey, const char16_t *host,
                    unsigned port, const char16_t *signURLs);
  // Every connection goes to this host (a trailing "(ssl)": over TLS) and port; empty: none.
  void SetProxyInfo(const char16_t *host, unsigned port);
  // The system's proxy for the endpoint's scheme (CWinInetDownloader::ReadAutoProxyInformation);
  // a TLS endpoint is reached through it in a CONNECT tunnel. No proxy when the system names
  // none or "no_proxy" names the endpoint.
  void SetAutoProxy();

  const CResponseInfo &GetRequestInfo() const { return m_Response; }
  // The element at a '\'-separated path of names below the document's root (the first child of
  // each name, without regard to case); null when a step fails. An empty path gives the root.
  const CXMLReader::CItem *GetXMLItem(const char16_t *path) const;
  // The value of the first response header of the name (without regard to case); empty if none.
  KString GetHTTPHeader(const char16_t *name) const;

  // "<access key>:<Base64 of HMAC-SHA1(secret, string to sign)>"; empty when it cannot be made.
  static KString CryptSign(const char16_t *accessKey, const char16_t *secretKey,
                           const char16_t *stringToSign);
  // A time stamp of S3 ("2012-11-05T10:20:30.000Z", 24 characters) as its fields; 0 with a
  // zeroed time for any other length.
  static int GetS3Time(const char16_t *text, SYSTEMTIME &time);
  // The text in UTF-8, URL-encoded by the S3 rules: letters, digits, '-', '_', '.' and '~' stay,
  // '/' stays when keepSlash is set (an object key's path), every other byte becomes "%XX".
  static KString GetEncodedURL(const char16_t *text, bool keepSlash = false);

  // The operations; each 1 on success, 0 on failure with the reason in GetRequestInfo.
  int ListBuckets(ClassLinkList2<CBucketInfo> &list);
  int CreateBucket(const char16_t *bucket, const char16_t *policy);
  int DeleteBucket(const char16_t *bucket);
  int GetBucketACL(const char16_t *bucket);
  int SetBucketACL(const char16_t *bucket, const KString &policy);
  // Appends every object whose key begins with the prefix, page after page.
  int ListObjects(const char16_t *bucket, ClassLinkList2<CObjectInfo> &list,
                  const char16_t *prefix);
  int PutObject(const char16_t *bucket, const char16_t *key, const char16_t *localFile,
                const char16_t *policy, CTransferProgressCallback callback, void *context);
  int GetObjectW(const char16_t *bucket, const char16_t *key, const char16_t *localFile,
                 CTransferProgressCallback callback, void *context);
  int DeleteObject(const char16_t *bucket, const char16_t *key);
  int GetObjectACL(const char16_t *bucket, const char16_t *key);
  int SetObjectACL(const char16_t *bucket, const char16_t *key, const KString &policy);

 protected:
  // The request of one operation: the string-to-sign template (its first line is the method;
  // "$(DATE)", "$(MD5)" and "$(TYPE)" are filled in), the path after the host, the access policy
  // or null, and the local file (uploaded when a policy is given, else the download's target).
  int SendRequest(const char16_t *stringToSign, const char16_t *path, const char16_t *policy,
                  const char16_t *localFile, CTransferProgressCallback callback, void *context);
  // Appends the date, authorization, policy and body headers; 0 (with the outcome recorded)
  // when no signature or no file length can be had.
  int AddAuthHeaders(KString &head, const char16_t *stringToSign, const char16_t *policy,
                     const char16_t *localFile);
  int ConstructSign(const char16_t *stringToSign, KString &authorization);
  int SendFile(CNetworkSocket &socket, const char16_t *localFile, uint64_t length,
               CTransferProgressCallback callback, void *context);
  void InitResponseInfo();
  // Records an internal failure: the code, "InternalError" and the text. Returns 0.
  int SetErrorInfo(unsigned code, const char16_t *text);
  // The current time in the form of RFC 1123.
  static KString GetHTTPDate();
  // "<bucket>/<encoded key>"; empty (with the outcome recorded) for a bucket or key that cannot
  // stand in a request.
  KString GetObjectURL(const char16_t *bucket, const char16_t *key);
  // The bucket as it stands in a path; empty (with the outcome recorded) when it cannot.
  KString GetBucketPath(const char16_t *bucket);
  static KString GetChildText(CXMLReader::CItem *item, const char16_t *name);

  KString m_AccessKey;
  KString m_SecretKey;
  KString m_Host;
  KString m_ProxyHost;
  KString m_SignURLs;
  unsigned m_Port;
  unsigned m_ProxyPort;
  // The proxy is the system's forward proxy (a TLS endpoint goes through a CONNECT tunnel).
  bool m_bForwardProxy = false;
  // The MD5 of the upload being signed (Base64), filled by AddAuthHeaders.
  KString m_ContentMD5;
  uint64_t m_BodyLength = 0;
  mutable CResponseInfo m_Response;

 private:
  int Exchange(const KString &head, const char16_t *stringToSign, const char16_t *policy,
               const char16_t *localFile, uint64_t bodyLength, CTransferProgressCallback callback,
               void *context);
  void WriteDebugLog(const KString &connected, unsigned port, const KString &head,
                     const KStringArray &lines, const char16_t *stringToSign,
                     const std::string &body, bool parsed);
};
