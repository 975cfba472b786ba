// A CD/DVD writer for the simulated bus (foundation/platform/scsisim.h) whose disc is an image
// file: sector n of the disc is bytes n × 2048 of the file, so that tools that read ISO images
// (isoinfo, xorriso) read what was burned. The unit answers the multimedia commands that a
// recorder uses: disc, track, buffer and DVD structure information, the capabilities and
// write-parameters pages, writes at the next writable address, the closing of tracks and
// sessions, blanking, formatting, loading, locking and ejecting.
//
// Write-once media (CD-R, CD-RW, DVD-R, DVD+R) are written in tracks: the last track of the open
// session is the incomplete one, written only at its next writable address; a packet written on
// a CD may start up to 7 link sectors behind it. Closing a track opens the next one in the same
// session; closing the session opens a new one behind a lead-out gap when the write parameters
// allowed a next session, and completes the disc otherwise. Rewritable DVDs (DVD-RW after a
// format, DVD+RW) hold one track over the whole disc and are written anywhere once formatted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform/scsisim.h"

namespace custrel::platform {

class SimulatedDiscUnit : public SimulatedScsiUnit {
 public:
  enum class Medium { CdR, CdRw, DvdR, DvdPlusR, DvdRw, DvdPlusRw };
  struct Track {
    uint32_t start = 0;
    uint32_t nwa = 0;   // the next writable address while the track is open
    uint32_t size = 0;  // the size once closed
    bool closed = false;
    bool written = false;
    bool packet = false;
    int session = 1;
  };
  // The last FORMAT UNIT that the unit took: its format type, blocks and parameter.
  struct Format {
    int count = 0;
    BYTE type = 0;
    uint32_t blocks = 0;
    uint32_t parameter = 0;
  };

  // A blank disc of the medium with capacity sectors; the image file is made (or emptied).
  SimulatedDiscUnit(std::string imagePath, Medium medium, uint32_t capacitySectors);
  ~SimulatedDiscUnit() override;

  // Test controls and views.
  void InsertBlank(Medium medium, uint32_t capacitySectors);
  void RefuseUnderrunProtection(bool on);    // MODE SELECT with the BUFE bit fails
  void RefuseCommand(BYTE opcode, bool on);  // the command answers ILLEGAL REQUEST 20h/00h
  std::vector<Track> Tracks();
  int DiscStatus();
  Format LastFormat();
  std::vector<BYTE> Sector(uint32_t sector);
  bool Locked();
  bool Present();
  const std::string &ImagePath() const { return m_Path; }
  // MODE SELECT of page 05h as last taken (60 bytes; empty before the first).
  std::vector<BYTE> WriteParameters();

 protected:
  BYTE Handle(const Command &command, Sense &sense) override;

 private:
  bool Sequential() const;
  bool Erasable() const;
  bool IsDvd() const;
  void Blank();
  Track *OpenTrack();
  BYTE DiscInformation(const Command &command);
  BYTE TrackInformation(const Command &command, Sense &sense);
  BYTE Write(const Command &command, Sense &sense);
  BYTE Read(const Command &command, Sense &sense);
  BYTE Close(const Command &command, Sense &sense);
  BYTE FormatUnit(const Command &command, Sense &sense);
  BYTE ModeSense(const Command &command, Sense &sense);
  BYTE ModeSelect(const Command &command, Sense &sense);
  BYTE DvdStructure(const Command &command, Sense &sense);
  BYTE FormatCapacities(const Command &command);
  BYTE Toc(const Command &command);

  const std::string m_Path;
  int m_File = -1;
  Medium m_Medium;
  uint32_t m_Capacity;
  bool m_Present = true;
  bool m_Locked = false;
  bool m_Formatted = false;
  int m_DiscStatus = 0;    // 0 empty, 1 incomplete (appendable), 2 complete
  int m_SessionState = 0;  // of the last session: 0 empty, 1 incomplete, 3 complete
  int m_Sessions = 1;
  std::vector<Track> m_Tracks;
  std::vector<BYTE> m_Page05;
  bool m_RefuseUnderrun = false;
  std::vector<BYTE> m_Refused;
  Format m_LastFormat;
};

}  // namespace custrel::platform
