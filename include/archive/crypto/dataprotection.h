// Data protection for the current user: a buffer protected here can be read back only by the same
// user, and only with the same optional entropy. The scheduling services keep the stored account
// of scheduled tasks this way.
//
// The system's data protection is a layer of our own: a per-user key file (32 random bytes, mode
// 0600 in a folder of mode 0700, made at the first protection) and AES-256-GCM with the entropy
// as associated data. The folder is "dataprotection" below the user's configuration folder
// ($XDG_CONFIG_HOME/custrel), or the folder that CUSTREL_DATAPROTECTION_DIR names.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"

class CUSTREL_API CWinCryptAPI {
 public:
  // A byte count and the bytes, laid out as the system's blob.
  struct DATA_BLOB {
    DATA_BLOB() : cbData(0), pbData(nullptr) {}
    DWORD cbData;
    BYTE *pbData;
  };

  CWinCryptAPI();
  CWinCryptAPI(const CWinCryptAPI &) = delete;
  CWinCryptAPI &operator=(const CWinCryptAPI &) = delete;
  virtual ~CWinCryptAPI();

  // Protects size bytes into out (released with Free). Non-zero on success.
  int Encrypt(const unsigned char *data, unsigned long size, DATA_BLOB &out, DATA_BLOB *entropy);
  // Reads protected bytes back into out (released with Free). Zero for another user's blob,
  // another entropy, or an altered or truncated blob.
  int Decrypt(unsigned char *data, unsigned long size, DATA_BLOB &out, DATA_BLOB *entropy);
  // Releases the bytes of a blob that Encrypt or Decrypt filled, and empties it.
  void Free(DATA_BLOB &blob);
  // Non-zero when the protection works: a protection of ten zero bytes succeeds.
  int IsAvailable();

 private:
  struct CRecord;
  CRecord *m_pRecord;
};
