// Test helpers for text checks: a private temporary folder, and running an outside program
// (iconv, python3) over bytes to compare its output with ours.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace custrel_test {

// A folder made with mkdtemp below $TMPDIR (or /tmp), removed with its contents at the end.
class TextTempFolder {
 public:
  TextTempFolder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                          "/custrel_text_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TextTempFolder() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }
  TextTempFolder(const TextTempFolder &) = delete;
  TextTempFolder &operator=(const TextTempFolder &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command with the file inputPath on its standard input; returns its standard
// output, and its exit code through rc.
inline std::string RunWithInput(const std::string &command, const std::string &inputPath,
                                int *rc = nullptr) {
  std::string cmd = command + " < '" + inputPath + "'";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (rc != nullptr) *rc = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (rc != nullptr) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Bytes of 16-bit units, little-endian.
inline std::string Utf16LeBytes(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

inline std::u16string FromUtf16LeBytes(const std::string &b) {
  std::u16string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                        (static_cast<unsigned char>(b[i + 1]) << 8)));
  return out;
}

}  // namespace custrel_test
