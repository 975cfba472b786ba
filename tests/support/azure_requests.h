// Requests to azurite signed by the Azure module's SharedKey signing and sent by curl, for the
// tests that look at the service's side of a request (a program that includes this header is
// built with plugins/azureblob/sharedkey.cpp).
#pragma once

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "plugins/azureblob/sharedkey.h"
#include "support/azurite_server.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace custrel_test {

// A query value as it goes into the URL: every byte but the unreserved ones percent-encoded.
inline std::string Escaped(const std::string &value) {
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

// Sends the request (its path "/devstoreaccount1/...") with curl, signed with the key (unsigned
// for an empty key); returns the reply's body followed by a line "HTTP <status>".
inline std::string SendSigned(const Azurite &server, custrel::azure::SignedRequest request,
                              const std::string &key, const std::string &bodyFile = std::string()) {
  char date[64];
  const time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  request.headers.push_back({"x-ms-date", date});
  request.headers.push_back({"x-ms-version", "2021-10-04"});
  std::string line = "curl -s -S -X " + request.method + " -w '\\nHTTP %{http_code}'";
  if (!bodyFile.empty()) {
    request.headers.push_back(
        {"Content-Length", std::to_string(std::filesystem::file_size(bodyFile))});
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    line += " --data-binary @" + Quoted(bodyFile);
  }
  if (!key.empty()) {
    std::string value, error;
    if (!custrel::azure::Authorization(request, Azurite::kAccount, key, value, error)) return error;
    request.headers.push_back({"Authorization", value});
  }
  for (const auto &[name, value] : request.headers)
    if (name != "Content-Length") line += " -H " + Quoted(name + ": " + value);
  std::string query;
  for (const auto &[name, value] : request.query)
    query += (query.empty() ? "?" : "&") + name + "=" + Escaped(value);
  const std::string path = request.path.substr(std::string("/").size() + strlen(Azurite::kAccount));
  return RunShellLine(line + " " + Quoted(server.Url(path) + query) + " 2>&1");
}

}  // namespace custrel_test
