// Integrity lists of a folder: one line per file directly in the folder, "name&CRC&MD5", with the
// file's CRC-32 ("%08X") and MD5 digest (32 upper-case hexadecimal digits), lines ended by
// "\r\n" in the charset the caller chooses.
//   CFileIntegrityGenerator  computes a file's checksum texts and writes a folder's list;
//   CFileIntegrityChecker    reads a list back and reports each file whose checksums differ.
// Both report through a callback object of the host's and write no log of their own.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CFileIntegrityGenerator {
 public:
  // The host's reports while a list is written.
  class CUSTREL_API CCallback {
   public:
    // The folder cannot be listed.
    virtual void OnFolderError(const char16_t *folder) = 0;
    // A file cannot be read (full path); the generation stops and no list is written.
    virtual void OnFileError(const char16_t *path) = 0;
    // The list cannot be written.
    virtual void OnListWriteError(const char16_t *listPath) = 0;

   protected:
    ~CCallback() = default;
  };

  // The CRC text into crc (replaced) and the MD5 text appended to md5 (which the caller passes
  // empty). 1 when the file was read to its end, 0 when it cannot be opened or read.
  static int Generate(const char16_t *path, KString &crc, KString &md5);
  // Writes the list of the folder's files to listPath in the charset. The earlier list is
  // replaced only once the new one is whole. A file name that the charset cannot hold makes the
  // list unwritable (OnListWriteError), since its line would name another file. 1 when the list
  // was written; 0 after the callback was told why not.
  int Generate(const char16_t *folder, const char16_t *listPath, CStringCharSetMode mode,
               CCallback &callback);
};

class CUSTREL_API CFileIntegrityChecker {
 public:
  // The host's reports while a list is checked.
  class CUSTREL_API CCallback {
   public:
    // The list cannot be read.
    virtual void OnListReadError(const char16_t *listPath) = 0;
    // A line has too few fields, or names no file of the list's own folder (a name with a
    // folder part, a drive, "." or ".."); called with 1.
    virtual void OnBadLine(int count) = 0;
    // The file's checksums differ from the stored texts, or it cannot be read.
    virtual void OnFileChanged(const char16_t *path, const char16_t *crc, const char16_t *md5) = 0;

   protected:
    ~CCallback() = default;
  };

  // 1 when the file's texts equal crc and md5 exactly (with case); 0 when either differs or the
  // file cannot be read.
  int CheckFile(const char16_t *path, const char16_t *crc, const char16_t *md5);
  // Checks every record of the list against the files of the list's folder; the record of the
  // list file itself is passed over. 1 when the list was read and every file was found intact,
  // else 0.
  //
  // A name may hold '&' (Windows allows it in file names): a record of more than three fields is
  // read as the name, joined again with '&', followed by the two checksum texts.
  int Check(const char16_t *listPath, CStringCharSetMode mode, CCallback &callback);
};
