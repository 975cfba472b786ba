// The Azure Blob service's SharedKey authorisation: the string that a request signs (the verb, the
// standard headers in their fixed order, the canonical "x-ms-" headers and the canonical resource)
// and its HMAC-SHA256 under the account key, as the value of the Authorization header.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace custrel::azure {

// One request as it goes on the wire. path is the URL's path as sent (percent-encoded), starting
// with '/': "/container/blob" on the service's own host, "/account/container/blob" on a
// path-style endpoint (the emulator's). query holds the decoded query parameters; headers every
// header that the request sends, with its name in any case.
struct SignedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The string to sign for the account.
std::string StringToSign(const SignedRequest &request, const std::string &account);

// The Authorization header's value "SharedKey account:signature" for the base64 account key;
// false, with the reason in error, for a key that is not base64.
bool Authorization(const SignedRequest &request, const std::string &account,
                   const std::string &base64Key, std::string &value, std::string &error);

// Base64 of bytes, and back (false for text that is not base64).
std::string Base64(const std::string &bytes);
bool FromBase64(const std::string &text, std::string &bytes);

}  // namespace custrel::azure
