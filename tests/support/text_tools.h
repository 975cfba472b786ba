// Test helpers: a private temporary folder, running an outside program (iconv, python3, a
// shell) over bytes to compare its output with ours, and small text and path conversions.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/kstring.h"
#include "tests/support/drive_path.h"

namespace custrel_test {

// A folder made with mkdtemp below $TMPDIR (or /tmp), named "<prefix>_XXXXXX", removed with its
// contents at the end.
class TextTempFolder {
 public:
  explicit TextTempFolder(const char *prefix = "custrel_text") {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TextTempFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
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

// Runs the shell command line as it is (its standard input is the caller's); returns its
// standard output, and its exit code through rc.
inline std::string RunShellLine(const std::string &cmd, int *rc = nullptr) {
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

// Runs a shell command with the file inputPath on its standard input; returns its standard
// output, and its exit code through rc.
inline std::string RunWithInput(const std::string &command, const std::string &inputPath,
                                int *rc = nullptr) {
  return RunShellLine(command + " < '" + inputPath + "'", rc);
}

// Runs a shell command with an empty standard input; returns its standard output, and its exit
// code through rc.
inline std::string RunCommand(const std::string &command, int *rc = nullptr) {
  return RunWithInput(command, "/dev/null", rc);
}

// Writes the python3 script into the folder (as check.py) and runs it with the arguments, each
// quoted; returns its standard output, and its exit code through rc.
inline std::string RunPythonScript(const TextTempFolder &dir, const std::string &script,
                                   const std::vector<std::string> &args, int *rc = nullptr) {
  const std::string scriptPath = dir.File("check.py");
  if (!WriteBytes(scriptPath, script)) {
    if (rc != nullptr) *rc = -1;
    return std::string();
  }
  std::string command = "python3 '" + scriptPath + "'";
  for (const std::string &a : args) command += " '" + a + "'";
  return RunCommand(command, rc);
}

// The bytes as lower-case hexadecimal digits, two for each byte.
inline std::string HexBytes(const void *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = static_cast<const unsigned char *>(data)[i];
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The low byte of each 16-bit unit up to the terminator (for ASCII text); "" for null.
inline std::string AsciiText(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// UTF-8 text (paths, what outside programs print) as the library's UTF-16 text.
inline std::u16string Wide(const std::string &utf8) { return custrel::Utf8ToUtf16(utf8); }
inline KString WideText(const std::string &utf8) { return KString(Wide(utf8).c_str()); }

// Bytes of 16-bit units, little-endian.
inline std::string Utf16LeBytes(const std::u16string &s) {
  std::string out;
  custrel::AppendUtf16LE(out, s);
  return out;
}

inline std::u16string FromUtf16LeBytes(const std::string &b) {
  return custrel::Utf16FromLE(reinterpret_cast<const BYTE *>(b.data()), b.size() / 2);
}

}  // namespace custrel_test
