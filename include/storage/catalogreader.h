// CCustrelCatalogFileReader reads a destination's storage catalog (the compressed list of the
// files kept there, one line per file) and hands each file line out as a zip entry record, so
// that the archives on a destination can be walked like the entries of an archive.
//
// The catalog's text is UTF-16 little-endian (with or without a byte-order mark) or, from older
// writers, single-byte text in the ANSI code page. Its first line may name the version: "VERSION
// 2" catalogs hold five fields per line, "time&size&attributes2&attributes&name"; "VERSION 3"
// catalogs and older ones three, "time&size&name". A name may be followed by "<|>" and an extra
// text. A catalog without a version line is a version 1 catalog whose first line is already a
// file line.
#pragma once

#include <cstdint>

#include "archive/zipfile.h"
#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CUSTREL_API CCustrelCatalogFileReader {
 public:
  // The largest catalog text that Open inflates by default (256 MiB).
  static constexpr uint64_t DEFAULT_MAX_TEXT_SIZE = 256ull << 20;

  CCustrelCatalogFileReader();
  // A copy has its own copy of the text, the same version and the same place in it.
  CCustrelCatalogFileReader(const CCustrelCatalogFileReader &other);
  CCustrelCatalogFileReader &operator=(const CCustrelCatalogFileReader &other);
  virtual ~CCustrelCatalogFileReader();

  // Reads the catalog file. 1 when it was read and holds at least one line; 0 otherwise, with
  // the reason in GetLastErrorText (a file that cannot be read, a damaged stream, a text larger
  // than the limit, no line at all).
  int Open(const char16_t *path);
  // The next non-empty line, or null at the end. The text stays valid until Close or Open.
  char16_t *ReadLine();
  // The next file line as an entry (time, uncompressed size, the attribute words and the name
  // with '\' separators; all else zero) and its extra text (null when none; valid until Close or
  // Open). 0 at the end, or for a damaged line (with the reason in GetLastErrorText): callers
  // stop at the first 0.
  int Read(unz_file_info_s &entry, char16_t *&extra);
  // Frees the text.
  void Close();

  int GetVersion() const { return m_nVersion; }
  // Why the last Open or Read gave 0 (empty at the end of a good catalog).
  KString GetLastErrorText() const { return m_LastError; }
  // The limit of the inflated text for every later Open (0: the default).
  static void SetMaxTextSize(uint64_t bytes);

 protected:
  CDynamicMemoryBlock m_Text;
  int m_nVersion;
  char16_t *m_pPosition;
  KString m_LastError;
};
