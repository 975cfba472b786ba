// The module's keyring: one text file (the secret keyring path the library hands over, mode 0600
// in a private folder). Its first line is "custrel-keyring 1"; each further line holds one key:
// the name (UTF-8, in hexadecimal), the scrypt cost, the salt, the nonce and the data key sealed
// with AES-256-GCM under the stretched password (hexadecimal), separated by tabs. The name and
// the cost are the sealed key's associated data, so that a record cannot be renamed or weakened.
// An exported key is a file "custrel-key 1" followed by its record: the key stays sealed.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "plugins/cryptomodule/cryptmodule.h"

namespace custrel::cryptmodule {

namespace {

// Keeps named data keys, each sealed under its own password, as lines of a text file. Every
// operation reads the whole file into records with Load; those that change something then hand the
// full list to Store, which writes the file anew. FormatRecord and ParseRecord are the two sides
// of the line form, shared by the keyring and the exported key file. An Error is a message, and an
// empty one means success.
const char kRingHeader[] = "custrel-keyring 1";
const char kExportHeader[] = "custrel-key 1";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kMaxNameBytes = 255;

// The strings hold raw bytes; hexadecimal exists only in the file. The sealed part is the
// encrypted data key with its tag, so kKeyLength + 16 bytes.
struct Record {
  std::string name;
  int cost = 0;
  std::string salt, nonce, sealed;  // raw bytes
};

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes lower-case digits only, as Hex writes them. Empty text gives empty bytes and true, so
// ParseRecord has to check each length itself.
bool FromHex(const std::string &hex, std::string &bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes.push_back(char(value));
  }
  return true;
}

std::string FormatRecord(const Record &r) {
  return Hex(r.name) + "\t" + std::to_string(r.cost) + "\t" + Hex(r.salt) + "\t" + Hex(r.nonce) +
         "\t" + Hex(r.sealed);
}

bool ParseRecord(const std::string &line, Record &r) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  // Two digits at most keep the cost within 0 to 99, so stoi cannot overflow and Associated can
  // hold it in one char.
  if (fields.size() != 5 || fields[1].empty() || fields[1].size() > 2) return false;
  if (!std::all_of(fields[1].begin(), fields[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  r.cost = std::stoi(fields[1]);
  return FromHex(fields[0], r.name) && !r.name.empty() && r.name.size() <= kMaxNameBytes &&
         FromHex(fields[2], r.salt) && r.salt.size() == kSaltLength &&
         FromHex(fields[3], r.nonce) && r.nonce.size() == kNonce && FromHex(fields[4], r.sealed) &&
         r.sealed.size() == kKeyLength + kTag;
}

// Sealing and opening must build the same bytes, so a change here makes the stored keys
// unreadable. For the name "db" and cost 15 the result is the 13 characters of the label, a NUL,
// "db", a NUL and the byte 15: 18 bytes.
std::string Associated(const Record &r) {
  return std::string("custrel key 1") + '\0' + r.name + '\0' + char(r.cost);
}

// Reads the keyring; a missing file is an empty keyring.
Error Load(const std::string &ring, std::vector<Record> &records) {
  records.clear();
  if (ring.empty()) return "The keyring is not set";
  std::string contents;
  bool missing = false;
  // Only a missing file counts as empty. A file that is there but does not read has to be an
  // error, or the next Store would replace its keys.
  if (!ReadWholeFile(ring, contents, &missing))
    return missing ? Error() : "Cannot read the keyring";
  std::stringstream in(contents);
  std::string line;
  if (!std::getline(in, line) || line != kRingHeader) return "The keyring is damaged";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Record r;
    // One bad line fails the whole load: were it skipped, the next Store would drop that key for
    // good.
    if (!ParseRecord(line, r)) return "The keyring is damaged";
    records.push_back(r);
  }
  return Error();
}

Error Store(const std::string &ring, const std::vector<Record> &records) {
  std::string contents = std::string(kRingHeader) + "\n";
  for (const Record &r : records) contents += FormatRecord(r) + "\n";
  return WriteFileAtomically(ring, contents) ? Error() : "Cannot write the keyring";
}

// The pointer goes into the vector and holds only until the vector changes.
const Record *Find(const std::vector<Record> &records, const std::string &name) {
  for (const Record &r : records)
    if (r.name == name) return &r;
  return nullptr;
}

// The record of the name in the keyring (copied out), or the error.
Error LoadOne(const std::string &ring, const std::string &name, Record &record) {
  std::vector<Record> records;
  Error error = Load(ring, records);
  if (!error.empty()) return error;
  const Record *found = Find(records, name);
  if (found == nullptr) return "The key is not in the keyring";
  record = *found;
  return Error();
}

// Control characters are refused, among them the NUL that separates the fields in Associated. The
// test c >= 0 lets the bytes of multi-byte UTF-8 pass where char is signed and they are negative.
bool ValidName(const std::string &name) {
  return !name.empty() && name.size() <= kMaxNameBytes &&
         std::none_of(name.begin(), name.end(), [](char c) { return c >= 0 && c < 0x20; });
}

}  // namespace

Error ListKeys(const std::string &secretRing, std::vector<std::string> &names) {
  std::vector<Record> records;
  Error error = Load(secretRing, records);
  names.clear();
  // After a damaged line this still lists the keys before it, so the caller has to look at the
  // error first.
  for (const Record &r : records) names.push_back(r.name);
  return error;
}

Error GenerateKey(const std::string &secretRing, const std::string &name,
                  const std::string &password) {
  if (!ValidName(name)) return "The key name is not valid";
  if (password.empty()) return "No password given";
  std::vector<Record> records;
  Error error = Load(secretRing, records);
  if (!error.empty()) return error;
  if (Find(records, name) != nullptr) return "A key of that name exists already";
  Record r;
  r.name = name;
  r.cost = StretchCost();
  r.salt.resize(kSaltLength);
  r.nonce.resize(kNonce);
  r.sealed.resize(kKeyLength + kTag);
  SecretKey dataKey, wrapKey;
  // The data key is random and does not depend on the password, which only yields the key that
  // wraps it.
  if (!RandomBytes(dataKey.data(), kKeyLength) ||
      !RandomBytes(reinterpret_cast<uint8_t *>(r.salt.data()), kSaltLength) ||
      !RandomBytes(reinterpret_cast<uint8_t *>(r.nonce.data()), kNonce))
    return "Cannot make the key";
  if (!StretchPassword(password, reinterpret_cast<const uint8_t *>(r.salt.data()), r.cost, wrapKey))
    return "Cannot derive the key";
  // Name and cost must have their final values by now, as they are bound into the seal.
  const std::string aad = Associated(r);
  if (!Seal(wrapKey.data(), reinterpret_cast<const uint8_t *>(r.nonce.data()),
            reinterpret_cast<const uint8_t *>(aad.data()), aad.size(), dataKey.data(), kKeyLength,
            reinterpret_cast<uint8_t *>(r.sealed.data())))
    return "Cannot make the key";
  records.push_back(r);
  return Store(secretRing, records);
}

Error DeleteKey(const std::string &secretRing, const std::string &name) {
  std::vector<Record> records;
  Error error = Load(secretRing, records);
  if (!error.empty()) return error;
  const auto kept = std::remove_if(records.begin(), records.end(),
                                   [&](const Record &r) { return r.name == name; });
  // Without a match remove_if returns the end, and the file is left unwritten.
  if (kept == records.end()) return "The key is not in the keyring";
  records.erase(kept, records.end());
  return Store(secretRing, records);
}

Error ExportKey(const std::string &secretRing, const std::string &name, const std::string &path) {
  Record r;
  Error error = LoadOne(secretRing, name, r);
  if (!error.empty()) return error;
  if (path.empty()) return "Cannot open output file";
  const std::string contents = std::string(kExportHeader) + "\n" + FormatRecord(r) + "\n";
  return WriteFileAtomically(path, contents) ? Error() : "Cannot open output file";
}

Error ImportKey(const std::string &secretRing, const std::string &path) {
  std::string contents;
  if (path.empty() || !ReadWholeFile(path, contents)) return "Cannot open input file";
  std::stringstream in(contents);
  std::string line, rest;
  Record r;
  // The file must hold the header and one record, and the line after it, if there is one, must be
  // empty. ParseRecord checks only the name's length, hence ValidName too. No password is asked
  // for: a wrong one shows only in UnwrapKey.
  if (!std::getline(in, line) || line != kExportHeader || !std::getline(in, line) ||
      !ParseRecord(line, r) || !ValidName(r.name) || (std::getline(in, rest) && !rest.empty()))
    return "Incorrect key file";
  std::vector<Record> records;
  Error error = Load(secretRing, records);
  if (!error.empty()) return error;
  if (Find(records, r.name) != nullptr) return "A key of that name exists already";
  records.push_back(r);
  return Store(secretRing, records);
}

Error UnwrapKey(const std::string &secretRing, const std::string &name, const std::string &password,
                SecretKey &key) {
  Record r;
  Error error = LoadOne(secretRing, name, r);
  if (!error.empty()) return error;
  if (password.empty()) return "No password given";
  SecretKey wrapKey;
  // The cost and the salt come from the file, so a failure here is put down to the keyring.
  if (!StretchPassword(password, reinterpret_cast<const uint8_t *>(r.salt.data()), r.cost, wrapKey))
    return "The keyring is damaged";
  const std::string aad = Associated(r);
  // The tag covers the name and the cost as well as the key, so an altered record fails here just
  // like a wrong password and gets the same message.
  if (!Open(wrapKey.data(), reinterpret_cast<const uint8_t *>(r.nonce.data()),
            reinterpret_cast<const uint8_t *>(aad.data()), aad.size(),
            reinterpret_cast<const uint8_t *>(r.sealed.data()), kKeyLength, key.data()))
    return "Wrong password";
  return Error();
}

}  // namespace custrel::cryptmodule
