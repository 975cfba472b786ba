// One HTTP/1.0 exchange on a connected socket (CHTTPServ) and one parsed HTTP message, request
// or response (CHTTPRecvData). The host serves HTTP through the listening server: its connection
// procedure wraps the socket in a CHTTPServ, reads the request, and answers with a file, a page
// filled from a template, or a redirect.
#pragma once

#include <cstdint>
#include <vector>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"
#include "net/networksocket.h"

class CUSTREL_API CHTTPRecvData {
 public:
  CHTTPRecvData();
  CHTTPRecvData(const CHTTPRecvData &other) = default;
  CHTTPRecvData &operator=(const CHTTPRecvData &other) = default;
  virtual ~CHTTPRecvData();

  // Empties the body, the variables and the header lines; the length becomes 0.
  void Init();
  // Splits the first header line into method, URL (decoded), protocol and, for GET, the query.
  int ParseCommandLineFromHeaders();
  // The form values of the query, of the URL's '?' part, or (parseBody nonzero) of the body.
  int ParseHTTPCommand(int parseBody);
  // Adds "$(name)" with the decoded value for each name=value part of the text. Values parsed
  // here came from outside: they are never taken as file references and are escaped in pages.
  int ParseFormInput(const char16_t *text);

  KString GetURL() const { return m_URL; }
  const BYTE *GetBodyData() const { return m_Body.GetData(); }
  int IsResponseOK() const { return m_URL == u"200" ? 1 : 0; }
  // The rest of the first header line that begins with the prefix (case ignored), or null.
  const char16_t *GetHeadValue(const char16_t *prefix) const;

  const char16_t *GetVarInfo(const char16_t *name) const;
  KString GetVariable(const char16_t *name) const;
  template <class... Args>
  const char16_t *GetVarInfoWithFormat(const char16_t *format, const Args &...args) const {
    KString name;
    name.Format(format, args...);
    return GetVarInfo(name);
  }
  template <class... Args>
  KString GetVariableWithFormat(const char16_t *format, const Args &...args) const {
    KString name;
    name.Format(format, args...);
    return GetVariable(name);
  }
  // Variables the host sets; a value that begins with "FILE_BODY_" names a file whose content
  // a template gets in the variable's place.
  int AddVar(const char16_t *name, const char16_t *value);
  int SetVar(const char16_t *name, const char16_t *value);
  template <class... Args>
  int AddVarWithFormat(const char16_t *name, const char16_t *format, const Args &...args) {
    KString value;
    value.Format(format, args...);
    return AddVar(name, value);
  }
  template <class... Args>
  int SetVarWithFormat(const char16_t *name, const char16_t *format, const Args &...args) {
    KString value;
    value.Format(format, args...);
    return SetVar(name, value);
  }
  // A variable whose value came from outside (a request, a reply, a cookie).
  int AddReceivedVar(const char16_t *name, const char16_t *value);
  // Nonzero when the variable at the index came from outside.
  int IsReceivedVar(int index) const;

  CDynamicMemoryBlock m_Body;
  int64_t m_ContentLength;  // -1: the header named no length
  KString m_URL;            // a request's decoded path; a response's status code
  KString m_Method;
  KString m_Protocol;
  KString m_Query;
  KStringArray m_VarNames;
  KStringArray m_VarValues;
  KStringArray m_HeaderLines;
  std::vector<uint8_t> m_VarReceived;
};

class CUSTREL_API CHTTPServ {
 public:
  // The server's name in "Server:" and in the authentication realm.
  static KString ServerTitle;
  // The largest body read into memory (a request's form or a reply) or into a file; larger
  // ones fail.
  static uint64_t MaxBodySize;

  // Takes the socket handle (all bits set: none); ownsSocket 0 hands it back open at the end.
  CHTTPServ(unsigned int handle, int ownsSocket);
  CHTTPServ(const CHTTPServ &) = delete;
  CHTTPServ &operator=(const CHTTPServ &) = delete;
  virtual ~CHTTPServ();

  // The header characters received, or -1.
  int RecvHTTPHeader(CHTTPRecvData &data);
  int RecvHTTPBodyInMemory(CHTTPRecvData &data);
  // The temporary file that holds the body, or an empty text (also for a body above
  // MaxBodySize, of which nothing is kept).
  KString RecvHTTPBodyInFile(CHTTPRecvData &data, const char16_t *unused);
  int SendHeader(int code, uint64_t length, const char16_t *contentType);
  int SendRedirectRequest(const char16_t *url);
  int SendFileBody(const char16_t *path);

  // A template with the message's variables in place; values from outside are escaped as HTML.
  static int AllocFileForSend(CDynamicMemoryBlock &block, const char16_t *templateFile,
                              CHTTPRecvData &data);
  static KString GetContentTypeByExt(const char16_t *name);
  // The file below root that a decoded URL names. 0 (and no path) for a URL that would leave
  // the root: a ".." part, a drive or stream name, a control character.
  static int ResolveURLPath(const char16_t *root, const char16_t *url, KString &path);
  // Text for a page: &, <, >, " and ' as character references.
  static KString EscapeHTML(const char16_t *text);

  CNetworkSocket &GetSocket() { return m_Socket; }

 protected:
  static KString GetGMTDateString(int64_t time);
  // Fills a template; html escapes the values that came from outside.
  static int FillTemplate(CDynamicMemoryBlock &block, const char16_t *templateFile,
                          const CHTTPRecvData &data, bool html);
  // Reads the body to the peer's close, up to MaxBodySize.
  int RecvToClose(CDynamicMemoryBlock &block);

  CNetworkSocket m_Socket;
  int m_bOwnsSocket;
};
