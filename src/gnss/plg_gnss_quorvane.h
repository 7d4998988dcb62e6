#pragma once
// PlgGnssQuorvane ("gnss.utils.quorvane"): the converter that does the program's job. It takes
// the raw file's byte blocks through its data entry, frames Hemisphere binary messages, gathers
// the channels of message 16 into epochs keyed by their time of week rounded to 0.1 s, applies
// fixed quarter- and half-cycle phase corrections and hands each closed epoch to its RINEX 3.04
// writer, whose text goes to files named from a time pattern filled from the epoch's own time.
// The first write of a name in a conversion replaces the file; a new name starts a new file
// with its header. The current file stays open between epochs and is closed when the name
// changes, at the end of the data and at release. A regular file takes the epochs' text in
// blocks written when full and when the file is closed; a pipe or FIFO takes each epoch as it
// comes. An epoch counts as written once its text is in the file.
//
// Threading: with "syncflag" non-zero a block is converted on the delivering task; with 0 it is
// queued on DefaultWorkers under the group "<id>_convert", and the end-of-data flush is queued
// behind the blocks. The conversion state is shared with the queued tasks, so a task still
// queued at release keeps it alive. Settings may be replaced from another task at any time;
// each is replaced whole.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gnss/hemi_plg_settings.h"
#include "gnss/obs_epoch.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/monitor.h"
#include "runtime/registry.h"

namespace gnss {

// How many times, process-wide, the converter could not write a RINEX file (each file name
// counts once). The program entry turns a non-zero count into a failing exit status.
std::int64_t RinexOutputFailures();

// The system filter: every system for an empty filter, else the systems whose letter ("G",
// "R", "E", "S", "J", "C" for 1..6) occurs in it.
bool NaviSysKept(std::string_view filter, std::uint8_t sys);

// What one conversion did, for the program's closing line.
struct ConversionSummary {
  std::uint64_t epochs_written = 0;
  std::uint64_t epochs_read = 0;  // epochs handed to the writer, before the interval's choice
  std::vector<std::string> files;  // every file written, in the order each was started
  foundation::Time first_epoch;    // GPS time of the first and the last epoch written
  foundation::Time last_epoch;
  std::uint64_t frames_bad_check = 0;  // checksum or trailer wrong
  std::uint64_t frames_cut_short = 0;  // the data ended inside the frame, or too short a message
  std::uint64_t backward_jumps = 0;    // epochs earlier than the epoch before them
  std::vector<std::string> onto_source;  // names left unwritten: they are the source file
};

// The summary as one English line of "name=value" words for scripts, such as
// "converted epochs=2 files=a.obs first=2024-03-01T00:00:00.0000000 last=... bad_checksum=0
// cut_short=0 backward_jumps=0" (files joined by ",", times in GPS time).
std::string ConversionResultLine(const ConversionSummary& s);

class PlgGnssQuorvane : public plugin::PlgBase,
                        public plugin::IDispatchData,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "gnss.utils.quorvane";

  PlgGnssQuorvane();
  ~PlgGnssQuorvane() override;

  // Reads the keys present; the first call also makes the writer and the monitor records.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // A non-empty ByteBlock is converted (or queued); an empty one, or no data, ends the data:
  // a pending epoch is closed, then the writer's cache is written. Other data is ignored.
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  // 2: reconfigure (a SuperValue, else "非法的JSON配置"); 1: release.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // The input link's subscription callback: hands the data to DispatchData; always true.
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);

  // Configured values, for status and tests.
  int syncflag() const { return syncflag_.load(); }
  std::string naviSysFilter() const;
  std::string obsfilenamefmt() const;
  std::int64_t obsInterval() const { return obs_interval_.load(); }
  std::uint8_t bd3_enable() const { return bd3_enable_.load(); }
  std::vector<std::uint8_t> SigWl(std::string_view key) const;  // by configuration key
  std::string taskkey_convert() const;
  // The time of an epoch, from which its file name is filled; by default the epoch's own GPS
  // time (an epoch without a week is placed in the current week). Set before the first block.
  void SetOnGetTimeFunc(std::function<foundation::Time(const GnssXqObsEpoch&)> fn);
  // The wall clock whose time a new file's header gives as its creation date; foundation::Now
  // by default. Set before the first block.
  void SetWallClock(std::function<foundation::Time()> fn);
  // What the conversion has done so far; call from any task once the data has ended.
  ConversionSummary Summary() const;
  // Whether a file of this plug-in could not be written.
  bool OutputFailed() const;

  struct Conversion;  // decoder, pending epoch, writer and file state; shared with tasks

  // Release as the loader's closer asks for it: the same as a release notice.
  foundation::Status Close() override;

 private:
  void ReleasePlugin();

  std::atomic<int> syncflag_{0};
  std::atomic<std::int64_t> obs_interval_{0};
  std::atomic<std::uint8_t> bd3_enable_{0};
  mutable std::mutex mu_;  // the texts and lists below
  std::string navi_sys_filter_;
  std::string obsfilenamefmt_;
  std::string taskkey_convert_;
  HemiSigLists sig_wl_;
  bool configured_ = false;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv_;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_send_;
  std::shared_ptr<Conversion> conv_;
};

// CreatePlgGnssQuorvaneFunc: a new converter; a first argument that is a std::string is its id.
foundation::Result<runtime::ObjectOwner> CreatePlgGnssQuorvaneFunc(runtime::CreateArgs args);

}  // namespace gnss
