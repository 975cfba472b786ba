// Scripted HTTP exchanges read from request-template files: raw request bytes in which "$(name)"
// macros stand for the account, the cookies, an upload file and values of earlier responses.
// A numbered sequence ("<base>01.req", "<base>02.req", ...) runs in order; the cookies that one
// response sets reach the following requests. An optional ".err" file beside a template names
// the expected status code and a text that marks a failed response.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "net/httpserv.h"
#include "net/netrecords.h"

class CUSTREL_API CHTTPRequestInfo {
 public:
  CHTTPConnectInfo Server;  // its address followed by "(ssl)" speaks TLS
  CHTTPConnectInfo Proxy;   // used when its address is not empty
  KString CookieText;       // "$(Cookies)": name=value pairs joined by "; "
  KString FileName;         // the upload file, "$(Filename)"
};

class CUSTREL_API CHTTPRequest : public CHTTPServ {
 public:
  CHTTPRequest();
  ~CHTTPRequest() override;

  // Takes the settings and forgets the cookies received so far.
  void SetRequestInfo(const CHTTPRequestInfo &info);
  const CHTTPRequestInfo &GetRequestInfo() const { return m_RequestInfo; }
  const KStringArray &GetCookies() const { return m_Cookies; }

  // One exchange; 1 on success. The response object, when given, keeps what came back. A
  // certificate and key file, when both are given, are shown to the server as the client's.
  int RequestFile(const char16_t *templateFile, CHTTPRecvData *response,
                  const char16_t *certificateFile, const char16_t *keyFile);
  // The numbered sequence below the base; 1 when every template ran successfully.
  int RequestFiles(const char16_t *base);

 protected:
  // The ".err" test: 1 when the body passed; the expected code or -1.
  int CheckRespons(CHTTPRecvData &response, const char16_t *errFile, int &expectedCode);
  int Exchange(const char16_t *templateFile, CHTTPRecvData &response,
               const char16_t *certificateFile, const char16_t *keyFile);

  CHTTPRequestInfo m_RequestInfo;
  KStringArray m_Cookies;
};
