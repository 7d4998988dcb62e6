#pragma once
// RINEX 3.03 mixed navigation files from decoded broadcast ephemerides and the ionosphere
// messages 31 to 34. Each ephemeris goes to the file its time names under the pattern; record
// text is cached per file and reaches disk only once the cache passes writerCacheSize (or on a
// flush), the header going in front of a file's first piece. An ephemeris already cached for
// the same file within the last hour is dropped. A write cut short is resumed where it stopped;
// a file is only made for bytes to put in it; records of files whose name is no longer
// current let go of their descriptor, and are forgotten an hour after their last ephemeris.
//
// Threading: every public call takes the writer's lock, so the owning plug-in's input task and
// other tasks that flush and read the newest file may call it at once.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/time_text.h"
#include "rtcm/rtcm_eph.h"
#include "rtcm/rtcm_pack.h"

namespace rinex {

// Program text of the navigation and observation files written from RTCM.
inline constexpr std::string_view kRinexPgmText = "T42.RINEX.Ver 1.02";
inline constexpr std::int64_t kNavCacheSize = 1024;
inline constexpr std::int64_t kNavCleanSize = 10240;

// The value in exponent notation with `decimals` decimals, capital E and a signed exponent of
// at least two digits, right-aligned in 12 columns; a longer text whole.
std::string FPrintRinexEV(int decimals, double value);

// Ionosphere header lines of one hour letter; each field whole lines ending in "\n".
struct Rinex2XIonosRec {
  std::string timeid;
  std::string igmas31;
  std::string igmas32;
  std::string igmas33;
  std::string igmas34;
};

// One navigation file: its handle, cache and repeat table.
class GnssRinexEphIOWriter {
 public:
  explicit GnssRinexEphIOWriter(std::string filename) : filename_(std::move(filename)) {}
  ~GnssRinexEphIOWriter() { Close(); }
  GnssRinexEphIOWriter(const GnssRinexEphIOWriter&) = delete;
  GnssRinexEphIOWriter& operator=(const GnssRinexEphIOWriter&) = delete;

  // The open handle: kept, re-opened for appending under the real name (kept when that fails,
  // so a later try still appends to it), or a new file under the pattern name or the first
  // free numbered name beside it.
  foundation::Result<int> CheckIOWrite();
  // Whether the ephemeris was cached for this file at most one hour before t.
  bool CheckRepeat(const rtcm::RtcmEph& eph, const foundation::Time& t) const;
  // Closes the handle; the next write re-opens the same real file for appending.
  void Close();

  const std::string& FileName() const { return filename_; }
  const std::string& GetRealFileName() const { return realfilename_; }
  std::int64_t GetCacheSize() const { return static_cast<std::int64_t>(bb_.size()); }
  // Bytes still to reach the file: the cache, or the rest of a header cut short.
  bool HasPending() const { return !bb_.empty() || !head_.empty(); }
  foundation::Time GetLastWriteT() const { return lastWrite_t_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  friend class GnssRinexEph3xWriterBase;
  std::string filename_;
  std::string realfilename_;
  int fd_ = -1;
  std::int64_t write_size_ = 0;
  foundation::Time start_t_;
  foundation::Time last_t_;  // time of the last ephemeris routed here
  foundation::Time lastWrite_t_;
  std::string head_;  // the header, or what of it a failed write left unwritten
  bool torn_ = false;  // the cache starts inside a record whose front is in the file
  std::string bb_;
  std::map<std::string, foundation::Time> checkMap_;
};

class GnssRinexEph3xWriterBase {
 public:
  using EphTimeFunc = std::function<foundation::Time(const rtcm::RtcmEph&)>;

  GnssRinexEph3xWriterBase();
  GnssRinexEph3xWriterBase(const GnssRinexEph3xWriterBase&) = delete;
  GnssRinexEph3xWriterBase& operator=(const GnssRinexEph3xWriterBase&) = delete;
  ~GnssRinexEph3xWriterBase();

  // Ephemerides (TypeId 1) are cached for their file; other records go to ProcessIgmasIonos.
  void InputRtcmData(const rtcm::GnssRtcmData& rec);
  void ProcessIgmasIonos(const rtcm::GnssRtcmData& rec);
  // Writes out every file's pending bytes (header first where due); files whose name is no
  // longer current are closed again, so descriptors do not grow with the files written.
  void WriteCache2File();
  // "" before the first ephemeris; else writes out the last file's cache and gives its real name.
  std::string CheckWriteAndGetLatestFile();
  // Writes out and closes every file and forgets the records.
  void Close();
  // Cache size n, clean size 5 * n.
  void ConfigWriteCacheSize(std::int64_t n);

  // Settings; set before the first input (or between inputs: they are read under the lock).
  void SetFilefmt(std::string fmt);
  std::string Filefmt() const;
  void SetSys(std::uint8_t sys);
  void SetEphTimeFunc(EphTimeFunc f);

  std::int64_t GetWriteCacheSize() const;
  std::int64_t GetCleanSize() const;
  std::int64_t GetBodyCnt() const;
  std::string LastWriteFile() const;
  std::string LastWriteWarning() const;

  // Status of the record that took the last ephemeris.
  struct LastWriterInfo {
    std::string realfilename;
    std::int64_t cache_size = 0;
    foundation::Time lastWrite_t;
  };
  bool GetLastWriter(LastWriterInfo& out) const;
  // The visitor sees each record until it answers false.
  void RangeWriterMap(const std::function<bool(const GnssRinexEphIOWriter&)>& visit) const;

  // The header of a file first written with start time t (the ionosphere lines known now).
  std::string BuildHeader(const foundation::Time& start_t) const;

 private:
  void writeEph(const std::string& name, const rtcm::RtcmEph& eph, const foundation::Time& t);
  void prune(const foundation::Time& t);
  void writeOut(GnssRinexEphIOWriter& w);
  void noteFailure(const GnssRinexEphIOWriter& w, const std::string& err);
  std::string ionosText() const;

  mutable std::mutex mu_;
  std::int64_t bodyCnt_ = 0;
  std::shared_ptr<GnssRinexEphIOWriter> lastWriter_;
  std::string lastWriteWarning_;
  std::string lastWriteFileName_;
  std::int64_t writerCacheSize_ = kNavCacheSize;
  std::int64_t writerCleanSize_ = kNavCleanSize;
  std::uint8_t sys_ = 255;
  std::string filefmt_;
  std::map<std::string, Rinex2XIonosRec> ionosMap_;
  std::map<std::string, std::shared_ptr<GnssRinexEphIOWriter>> writerMap_;
  // Files of pruned records, newest last, so that a name coming back appends to its own file.
  struct PastFile {
    std::string name;
    std::string realfilename;
    std::int64_t write_size = 0;
  };
  std::deque<PastFile> pastFiles_;
  EphTimeFunc onGetEphTime_;
  bool quiet_ = false;
};

// The real-time writer: the base as it is.
class GnssRinexEph3xWriterRt : public GnssRinexEph3xWriterBase {};

// Ephemeris time = the current UTC time, cache 1024, clean 10240, every system, no pattern.
std::unique_ptr<GnssRinexEph3xWriterRt> NewGnssRinexEph3xWriterRt();

}  // namespace rinex
