// The SharedKey signature of a Blob service request.
#include "sharedkey.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

namespace custrel::azure {

namespace {

// Changes only the ASCII letters and does not depend on the locale, so the signed text is the same
// on every machine.
std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Text of blanks alone gives an empty string. Otherwise both ends exist: for " ab " they are 1 and
// 2, so two characters are kept.
std::string Trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The value of the header, or "" when the request does not send it.
std::string Header(const SignedRequest &request, const char *name) {
  // Names are compared without regard to case, and the first header that matches supplies the
  // value.
  const std::string wanted = Lower(name);
  for (const auto &[key, value] : request.headers)
    if (Lower(key) == wanted) return Trimmed(value);
  return std::string();
}

}  // namespace

// The service builds the same text from the request it receives, so the request must go out with
// the very method, headers, path and query signed here; any later change to a signed part makes
// the signatures differ.
std::string StringToSign(const SignedRequest &request, const std::string &account) {
  std::string out = request.method + "\n";
  // The order is fixed by the signing scheme. A header the request lacks still gives its empty
  // line, so the lines keep their places.
  static const char *const kStandard[] = {"Content-Encoding",
                                          "Content-Language",
                                          "Content-Length",
                                          "Content-MD5",
                                          "Content-Type",
                                          "Date",
                                          "If-Modified-Since",
                                          "If-Match",
                                          "If-None-Match",
                                          "If-Unmodified-Since",
                                          "Range"};
  for (const char *name : kStandard) {
    std::string value = Header(request, name);
    // A body of no bytes signs an empty length, as the service's own clients send it.
    if (Lower(name) == "content-length" && value == "0") value.clear();
    out += value + "\n";
  }
  // The service's own headers, by lower-case name in byte order, repeated names joined.
  std::map<std::string, std::string> own;
  for (const auto &[key, value] : request.headers) {
    // The map's key is the lower-case name, which gives both the sorting and the joining: values
    // "a" and "b" under one name become "a,b", in the order of the request.
    const std::string name = Lower(Trimmed(key));
    if (name.rfind("x-ms-", 0) != 0) continue;
    auto [at, added] = own.emplace(name, Trimmed(value));
    if (!added) at->second += "," + Trimmed(value);
  }
  for (const auto &[name, value] : own) out += name + ":" + value + "\n";
  // Nothing is put between account and path, so the path has to begin with its own slash.
  out += "/" + account + request.path;
  std::map<std::string, std::vector<std::string>> parameters;
  // Names that differ only in case fall together, and their values are sorted before they are
  // joined.
  for (const auto &[key, value] : request.query) parameters[Lower(key)].push_back(value);
  for (auto &[name, values] : parameters) {
    std::sort(values.begin(), values.end());
    // The line break comes before each parameter, so the text ends without one. For comp=list and
    // restype=container it ends in "comp:list", a break and "restype:container".
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
  }
  return out;
}

bool Authorization(const SignedRequest &request, const std::string &account,
                   const std::string &base64Key, std::string &value, std::string &error) {
  std::string key;
  // The HMAC is keyed with the decoded bytes, not with the base64 text. A key of no bytes is
  // refused like a malformed one.
  if (!FromBase64(base64Key, key) || key.empty()) {
    error = "The account key is not a base64 key.";
    return false;
  }
  const std::string text = StringToSign(request, account);
  // The buffer has room for OpenSSL's longest digest; length then tells how much was used, 32
  // bytes for SHA-256, which become 44 characters of base64.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest,
           &length) == nullptr) {
    error = "The request cannot be signed.";
    return false;
  }
  value = "SharedKey " + account + ":" +
          Base64(std::string(reinterpret_cast<const char *>(digest), length));
  return true;
}

std::string Base64(const std::string &bytes) {
  // Every three bytes, or the rest of them, take four characters, and EVP_EncodeBlock adds a
  // terminating null, hence the extra one. For 32 bytes that is 45, cut to 44 afterwards.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                      reinterpret_cast<const unsigned char *>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

bool FromBase64(const std::string &text, std::string &bytes) {
  if (text.size() % 4 != 0) return false;
  // Counts at most two closing "=" signs; the loop below refuses any other, as it does blanks and
  // line breaks, which EVP_DecodeBlock would partly let through at the ends.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return false;
  }
  bytes.assign(3 * (text.size() / 4) + 1, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                      reinterpret_cast<const unsigned char *>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, three for every four characters, so they are
  // taken off here: "TQ==" decodes to 3, less 2, leaving the one byte "M".
  bytes.resize(static_cast<size_t>(decoded) - padding);
  return true;
}

}  // namespace custrel::azure
