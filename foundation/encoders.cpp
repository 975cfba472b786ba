/*
 * Turns bytes into Base64 or UU text, Base64 text back into bytes, and text into percent-escaped
 * URL form and back. The block and file encoders both pass through EncodeInto, so a given run of
 * bytes gives the same characters in either. The file encoder cuts its input into lines before
 * that call, and the file decoder hands Decode64 one line at a time. The URL functions do their
 * work on ANSI bytes; the UTF-16 forms convert to ANSI, call the byte forms and convert back.
 */
#include "foundation/encoders.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/filekind.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The UU alphabet: '`' for 0, then 0x21 .. 0x5F.
char UUChar(unsigned value) { return value == 0 ? '`' : char(0x20 + value); }

// Only the low six bits of value count, so EncodeInto can pass a shifted group without masking off
// the higher bits itself.
char AlphabetChar(CUUEncoder::CType type, unsigned value) {
  return type == CUUEncoder::BASE64 ? kBase64Alphabet[value & 63] : UUChar(value & 63);
}

// Encodes into out, which holds 4 * ceil(length / 3) characters; returns the number written.
DWORD EncodeInto(CUUEncoder::CType type, const BYTE *data, DWORD length, char *out) {
  // Filler for the positions that carry no input bits. Base64 marks them with '=', while UU uses
  // its zero character, so UU text does not show by itself how many bytes are real; EncodeFileEx
  // puts a count character in front of each UU line for that.
  const char missing = type == CUUEncoder::BASE64 ? '=' : '`';
  DWORD n = 0;
  DWORD i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes make one 24-bit group, read out from the top six bits at a time. "Man" is 4D 61
    // 6E, which splits into 19, 22, 5 and 46 and gives "TWFu" in Base64.
    unsigned group = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out[n++] = AlphabetChar(type, group >> 18);
    out[n++] = AlphabetChar(type, group >> 12);
    out[n++] = AlphabetChar(type, group >> 6);
    out[n++] = AlphabetChar(type, group);
  }
  // One or two bytes are left over, and the missing ones count as zero bits. A lone "M" (4D) gives
  // the values 19 and 16 and then two fillers: "TQ==" in Base64, "30``" in UU.
  DWORD rest = length - i;
  if (rest > 0) {
    unsigned group = unsigned(data[i]) << 16;
    if (rest == 2) group |= unsigned(data[i + 1]) << 8;
    out[n++] = AlphabetChar(type, group >> 18);
    out[n++] = AlphabetChar(type, group >> 12);
    out[n++] = rest == 2 ? AlphabetChar(type, group >> 6) : missing;
    out[n++] = missing;
  }
  return n;
}

bool KnownType(CUUEncoder::CType type) {
  return type == CUUEncoder::UUENCODE || type == CUUEncoder::BASE64;
}

// Gives '=' the value 0 so that padding fills its place in a group; Decode64 looks at the
// character itself to tell it from 'A'. The result -1 marks a character outside the alphabet.
int Base64Value(BYTE c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Zero bytes succeed without a call to write; otherwise a short write counts as a failure.
bool WriteAll(CFileHandle &file, const void *bytes, unsigned size) {
  return size == 0 || file.write(bytes, size) == int(size);
}

bool WriteText(CFileHandle &file, const std::string &text) {
  return WriteAll(file, text.data(), unsigned(text.size()));
}

std::string ToAnsi(const char16_t *text) {
  if (text == nullptr) return std::string();
  // The first call only measures, and with a length of -1 the size includes the terminator. The
  // second call therefore writes a terminator into the string, and the resize below takes it off
  // again.
  int size = pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string bytes(size_t(size), '\0');
  pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

// Converts zero-terminated ANSI bytes into out (with its terminator).
void FromAnsiInto(const char *bytes, char16_t *out) {
  // The size handed to the second call is the size needed, not the room in out. The caller must
  // provide enough room.
  int size = pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes, -1, nullptr, 0);
  if (size <= 0) {
    out[0] = 0;
    return;
  }
  pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, bytes, -1, out, size);
}

// True (with ERROR_INVALID_PARAMETER) when both paths name one existing file.
bool SameFile(const char16_t *a, const char16_t *b) {
  uint64_t deviceA = 0, inodeA = 0, deviceB = 0, inodeB = 0;
  // A path whose identity cannot be read counts as different, so a target that does not exist yet
  // passes.
  if (pf::GetFileIdentity(a, deviceA, inodeA) && pf::GetFileIdentity(b, deviceB, inodeB) &&
      deviceA == deviceB && inodeA == inodeB) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int CUUEncoder::Encode(CType type, const BYTE *data, DWORD length, CDynamicMemoryBlock &out) {
  // Every type other than Base64 takes the UU alphabet.
  if (type != BASE64) type = UUENCODE;
  // Null data is accepted only with length 0, which gives an empty text and success.
  if (data == nullptr && length > 0) return 0;
  // At this limit the count below is 4294967292, so the extra one for the terminator still fits in
  // a DWORD.
  if (length > 0xBFFFFFFBu) return 0;  // the characters would pass 4 GiB
  DWORD characters = (length + 2) / 3 * 4;
  if (out.AllocateBuffer(characters + 1) == 0) return 0;
  char *text = reinterpret_cast<char *>(out.GetData());
  DWORD n = EncodeInto(type, data, length, text);
  text[n] = 0;
  out.SetFilledSize(n);
  return 1;
}

int CUUEncoder::Encode(CType type, const BYTE *data, DWORD length, KString &out) {
  // The work is done by the block form, which leaves a terminator after the characters; the
  // conversion to KString depends on it.
  CDynamicMemoryBlock block;
  if (Encode(type, data, length, block) == 0) return 0;
  if (block.GetSize() == 0) return 1;
  out = KString::GetStringFromANSI(reinterpret_cast<const char *>(block.GetData()), 0);
  return 1;
}

int CUUEncoder::EncodeFileEx(CType type, const char16_t *source, const char16_t *target,
                             int header) {
  if (!KnownType(type) || source == nullptr || target == nullptr) return 0;
  _stat64 st{};
  if (CFileAPI::stat(source, &st) != 0) return 0;
  // Truncating the target must never destroy the source ("x.B64" encoded by EncodeFile).
  if (SameFile(source, target)) return 0;
  CAutoCloseFileHandle in(CFileAPI::open_rb(source));
  if (in.IsFailed()) return 0;
  CAutoCloseFileHandle out(CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0));
  if (out.IsFailed()) return 0;

  bool ok = true;
  if (header != 0) {
    KString name = GetShortFileName(source);
    KString text;
    if (type == UUENCODE) {
      text.Format(u"\n_=_ \n_=_ Part 001 of 001 of file %s\n_=_ \n\nbegin 666 %s\n", name, name);
    } else {
      text.Format(
          u"Content-Type: application/octet-stream; name=\"%s\"\n"
          u"Content-Transfer-Encoding: base64\n"
          u"Content-Disposition: inline; filename=\"%s\"\n\n",
          name, name);
    }
    ok = out.write_string(text, CHARSET_ANSI) != 0;
  }

  // The source is read in blocks of whole 45-byte lines and the lines are written in large
  // blocks; the text is the same as line by line.
  constexpr int kLineBytes = 45;
  constexpr int kLinesPerBlock = 1024;
  // The size found before the open bounds the loop, so bytes appended to the source later are not
  // encoded.
  const int64_t size = st.st_size;
  int64_t done = 0;
  bool anyLine = false;
  // The block holds 45 * 1024 = 46080 bytes. Because that is a multiple of 45, a line shorter than
  // 45 bytes can only come at the end of the data. Another block size would put short lines, and
  // in Base64 padding, in the middle of the text.
  std::vector<BYTE> block(size_t(kLineBytes) * kLinesPerBlock);
  std::string text;
  // Room for 63 characters a line: a UU count character, 60 encoded characters and the line break.
  text.reserve(size_t(kLinesPerBlock) * 63 + 64);
  while (ok && done < size) {
    int64_t left = size - done;
    int want = left < int64_t(block.size()) ? int(left) : int(block.size());
    int n = CFileAPI::read_full(in, block.data(), want);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;  // the source became shorter: its end is the end of the data
    text.clear();
    char line[1 + 60];
    for (int at = 0; at < n; at += kLineBytes) {
      int count = n - at < kLineBytes ? n - at : kLineBytes;
      // The break goes before each line but the first, also across blocks, so the text does not
      // end with one. The UU trailer below has to bring its own break for that reason.
      if (anyLine) text += "\r\n";
      DWORD length = 0;
      // The count character gives the number of source bytes in the line: a full line of 45 begins
      // with 'M' (0x20 + 45), a last line of 3 with '#'.
      if (type == UUENCODE) line[length++] = UUChar(unsigned(count));
      length += EncodeInto(type, block.data() + at, DWORD(count), line + length);
      text.append(line, length);
      anyLine = true;
    }
    ok = WriteText(out, text);
    done += n;
    if (n < want) break;  // end of the source
  }
  if (ok && header != 0 && type == UUENCODE) {
    // The closing line of zero length stands on a line of its own.
    ok = WriteText(out, anyLine ? "\r\n`\nend\n" : "`\nend\n");
  }
  // The close is part of the result, because a failure reported only there must also count as a
  // failed encode. Both files are closed before the target may be removed.
  bool closed = out.close() == 0;
  in.close();
  if (!ok || !closed) {
    // A half-written file goes; a device or pipe given as the target is left alone.
    if (CFileAPI::find_file_system_by_path(target) != nullptr || pf::IsPlainHostFile(target))
      CFileAPI::remove_file(target);
    return 0;
  }
  return 1;
}

int CUUEncoder::EncodeFile(CType type, const char16_t *source, KString &target) {
  if (!KnownType(type) || source == nullptr) return 0;
  KString path(source);
  // Only a '.' of the file name itself starts an extension, never one of a folder's name.
  int dot = path.ReverseFind(u'.');
  int separator = path.ReverseFind(u'\\');
  if (path.ReverseFind(u'/') > separator) separator = path.ReverseFind(u'/');
  // In "C:\v1.2\data" the dot is at 5 and the last separator at 7, so nothing is cut and the
  // result is "C:\v1.2\data.UUE". "C:\data.txt" becomes "C:\data.UUE".
  if (dot > separator) path = path.Left(dot);
  path += type == UUENCODE ? u".UUE" : u".B64";
  // The caller gets the target name even when the encoding then fails.
  target = path;
  return EncodeFileEx(type, source, target, 1);
}

// Writes up to 3 bytes for each 4 alphabet characters, and out must have room for them. Returns
// the number written, with 0 for input it refuses. Characters outside the alphabet are skipped,
// but they do count in the length test below.
int CUUEncoder::Decode64(const BYTE *text, int length, BYTE *out) {
  if (text == nullptr || out == nullptr || length <= 0) return 0;
  if (length % 4 != 0 && text[length - 1] != '=') return 0;
  int written = 0;
  int pos = 0;
  for (;;) {
    int values[4];
    BYTE chars[4];
    int collected = 0;
    while (collected < 4 && pos < length) {
      BYTE c = text[pos++];
      int v = Base64Value(c);
      if (v < 0) continue;
      values[collected] = v;
      chars[collected] = c;
      ++collected;
    }
    if (collected < 4) break;  // a group cut short by the end of the text is dropped
    unsigned group = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) |
                     (unsigned(values[2]) << 6) | unsigned(values[3]);
    // Padding decides how many of the three bytes are real. "TQ==" gives the values 19, 16, 0, 0
    // and the group 4D0000, of which one byte is kept. "TWE=" keeps two.
    int bytes = chars[2] == '=' ? 1 : (chars[3] == '=' ? 2 : 3);
    out[written++] = BYTE(group >> 16);
    if (bytes > 1) out[written++] = BYTE(group >> 8);
    if (bytes > 2) out[written++] = BYTE(group);
    // A padded group ends the data; text after it is not looked at.
    if (bytes < 3 || pos >= length) break;
  }
  return written;
}

int CUUEncoder::DecodeFile(CType type, const char16_t *source, const char16_t *target) {
  if (type != BASE64 || source == nullptr || target == nullptr) return 0;
  if (SameFile(source, target)) return 0;
  CAutoCloseFileHandle in(CFileAPI::open_rb(source));
  if (in.IsFailed()) return 0;
  CAutoCloseFileHandle out(CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0));
  if (out.IsFailed()) return 0;
  char line[81];
  // A line has at most 80 characters, which decode to at most 60 bytes.
  BYTE bytes[64];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (in.get_string(line, sizeof line) == 0) break;
    RemoveLastLineEnd(line);
    int length = int(std::strlen(line));
    int n = Decode64(reinterpret_cast<const BYTE *>(line), length, bytes);
    // A line that yields no bytes, an empty one included, stops the decode with 0. What was
    // written before it stays in the target.
    if (n <= 0 || !WriteAll(out, bytes, unsigned(n))) return 0;
  }
  return out.close() == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

void CURLEncoder::EncodeVariable(const char *text, char *out) {
  // The output can be three times as long as the text, plus the terminator: the byte E9 becomes
  // "%E9". The caller provides that room.
  if (out == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  char *p = out;
  if (text != nullptr) {
    // Read as unsigned so that a byte above 7F gives hex digit indexes from 0 to 15 in the shift
    // below.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s != 0; ++s) {
      unsigned char c = *s;
      if (c == ' ') {
        *p++ = '+';
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        *p++ = char(c);
      } else {
        *p++ = '%';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      }
    }
  }
  *p = 0;
}

void CURLEncoder::DecodeVariable(const char *text, char *out) {
  // The output is never longer than the text, and writing never overtakes reading, so out may be
  // the same buffer as text.
  if (out == nullptr) return;
  char *p = out;
  if (text != nullptr) {
    for (const char *s = text; *s != 0; ++s) {
      if (*s == '%') {
        // An escape cut off by the end of the text is dropped: "ab%4" gives "ab".
        if (s[1] == 0 || s[2] == 0) break;
        int high = HexValue(s[1]);
        int low = HexValue(s[2]);
        // When the two characters are not hex digits, the '%' is kept and they are then read as
        // ordinary text, so "%zz" comes out unchanged. "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (high < 0 || low < 0) {
          *p++ = '%';
          continue;
        }
        *p++ = char(high * 16 + low);
        s += 2;
      } else if (*s == '+') {
        *p++ = ' ';
      } else {
        *p++ = *s;
      }
    }
  }
  *p = 0;
}

void CURLEncoder::EncodeVariable(const char16_t *text, char16_t *out) {
  if (out == nullptr) return;
  std::string bytes = ToAnsi(text);
  // Room for the worst case, in which each byte becomes three characters, plus the terminator.
  std::vector<char> encoded(bytes.size() * 3 + 1);
  EncodeVariable(bytes.c_str(), encoded.data());
  FromAnsiInto(encoded.data(), out);
}

void CURLEncoder::DecodeVariable(const char16_t *text, char16_t *out) {
  if (out == nullptr) return;
  std::string bytes = ToAnsi(text);
  std::vector<char> decoded(bytes.size() + 1);
  DecodeVariable(bytes.c_str(), decoded.data());
  FromAnsiInto(decoded.data(), out);
}
