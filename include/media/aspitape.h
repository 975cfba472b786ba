// The SCSI sequential-access command set spoken to one tape unit of the unit manager, in
// fixed-block mode with blocks of 512 bytes. Reads and writes longer than one transfer of the
// transport (128 blocks) go out in chunks.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"
#include "media/aspimanager.h"

class CUSTREL_API CASPITapeDevice : public CASPIManager {
 public:
  static const DWORD BLOCK_SIZE;  // 512

  // The mode parameters of the medium (the MODE SENSE (6) header and its block descriptor).
  struct CDeviceParameters {
    BYTE ModeDataLength = 0;
    BYTE MediumType = 0;
    BYTE DeviceSpecific = 0;  // bit 7: write protected
    BYTE BlockDescriptorLength = 0;
    BYTE DensityCode = 0;
    DWORD NumberOfBlocks = 0;
    DWORD BlockLength = 0;
    int WriteProtected = 0;
  };

  CASPITapeDevice();
  ~CASPITapeDevice() override;

  // Non-zero when the command was executed (unless said otherwise).
  int LoadMedium();
  int UnLoadMedium(int toEnd);
  int Retension();
  int Erase(int longErase);
  // On failure the thread's last error is 1 for ILLEGAL REQUEST, else 1112.
  int Format(unsigned char format, int verify);
  // Also succeed at BLANK CHECK (a blank tape).
  int MoveToBeginOfTape();
  int MoveToEndOfData();
  int MoveForwardOnFiles(unsigned long count);
  int WriteFileMarks(unsigned long count);
  int ReadBlockLimits(unsigned long &maximum, unsigned long &minimum);
  // The bytes read (up to a file mark or the end of the data, which set their flags), or -1.
  long ReadData(unsigned char *buffer, unsigned long blocks, int &fileMark, int &endOfData);
  int WriteData(unsigned char *buffer, unsigned long blocks);
  int ReadDeviceParameters(CDeviceParameters &parameters);
  int SetDeviceParameters(CDeviceParameters &parameters);

 protected:
  int Space(unsigned char code, unsigned long count);
  int Simple(BYTE opcode, BYTE byte1, BYTE byte4);
  bool SenseValid() const;
  DWORD SenseInformation() const;

  int m_bSplitTransfer;
};
