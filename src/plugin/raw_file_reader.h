#pragma once
// PlgRawFileReader ("sys.raw.file.reader"): reads one file from its start to its end on
// DefaultWorkers and hands it, in fresh blocks of at most 1024 bytes, to the plug-in named by
// its output link; then it sends one empty block (the end signal) and calls OnFileEof. Every
// read, also one that could not open its file or was cut short by a new name, ends with
// exactly one empty block and one end call. The file is held as a source (output_guard.h)
// during the read and for as long as any block of it, the end block included, is kept.
//
// Start gate: a read waits until its gate is open. The program entry arms the process-wide
// gate before it loads its list and opens it once its end-of-file callback is in place, so
// no block leaves before the receiver exists and the end cannot pass unseen; a reader made
// while the gate is open reads at once.
//
// Threading: configuration on the loader's task; reads on DefaultWorkers in the reader's own
// group (one at a time); the callbacks run on the reading task.
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/output_guard.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/inner_ex.h"
#include "plugin/plugin_interfaces.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace plugin {

// A start signal that readers wait on. Safe from any task.
class ReadStartGate {
 public:
  explicit ReadStartGate(bool open = false) : open_(open) {}
  // Closes the gate again: reads posted from now on wait for the next Open.
  void Arm();
  void Open();
  bool IsOpen() const;
  void Wait();
  // Reads held at the gate right now (status).
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int waiting_ = 0;
};

// The gate of every reader that was not given its own; closed until the entry opens it.
std::shared_ptr<ReadStartGate> DefaultReadStartGate();

class PlgRawFileReader : public ProjBasePlugin,
                         public foundation::IReloadConf,
                         public runtime::IObjectNotify,
                         public IPlugUtils,
                         public IHttpStatus,
                         public std::enable_shared_from_this<PlgRawFileReader> {
 public:
  static constexpr std::string_view kTypeKey = "sys.raw.file.reader";
  static constexpr std::size_t kBlockSize = 1024;

  // Called once at the end of every read, on the reading task.
  using EofFunc = std::function<void()>;
  // Called before the end call of a read that failed: the open or read error, or a fault
  // caught in the read (the conversion running on it included), as text.
  using FailFunc = std::function<void(const std::string& text)>;

  PlgRawFileReader();
  ~PlgRawFileReader() override;

  // "output" configures the output link; the status members of the older base; "filename"
  // (present; $$name$$ filled) posts a read when it names another file. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; others nothing.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                              const std::any& conf) override;
  std::string GetPluginID() const override { return PlugId(); }
  int GetReleaseFlag() const override { return ReleaseFlag(); }
  // The status object ("filename", "last_err_t", "err_cnt", "last_warning", "read-task")
  // as the answer's value.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  foundation::SuperValue StatusJSON() const;

  // Posts the reading of the file to DefaultWorkers under the reader's serial.
  void ASyncProcessFile(const std::string& name);

  // Set before the gate opens; read by the reading task at the end of each read.
  void SetOnFileEof(EofFunc fn);
  void SetOnReadFailed(FailFunc fn);
  // The gate this reader waits on (DefaultReadStartGate unless a test gives its own).
  void ConfigStartGate(std::shared_ptr<ReadStartGate> gate);
  // Called on the reading task once the file is open and held, before its first byte is read
  // (a test changes what the name stands for there).
  using OpenedFunc = std::function<void(const std::string& name)>;
  void ConfigOnOpened(OpenedFunc fn);

  std::string FileName() const;
  // The file of the read whose end callbacks are running (reads end one at a time), so that a
  // callback can tell the end of the read it waits for from that of an earlier one.
  std::string EndingFileName() const;
  std::int64_t ErrCnt() const { return errcnt_.load(); }
  std::string LastWarning() const;
  std::shared_ptr<InnerEx> OutputEx() const;

 private:
  void ReadTask(const std::string& name);
  void NoteFailure(const std::string& text);
  // The end block keeps the source held too, for a receiver that queues its end-of-data work.
  void SendEnd(const std::string& name,
               const std::shared_ptr<const foundation::SourceFileHold>& hold,
               std::string* failure);

  mutable std::mutex mu_;
  std::shared_ptr<InnerEx> output_ex_;
  std::string filename_;
  std::string ending_name_;
  std::atomic<std::int64_t> errcnt_{0};
  std::string last_warning_;
  foundation::Time last_err_t_{};
  EofFunc on_file_eof_;
  FailFunc on_read_failed_;
  std::shared_ptr<ReadStartGate> gate_;
  OpenedFunc on_opened_;
};

// The creator: a first argument that is a text becomes the id; never fails.
foundation::Result<runtime::ObjectOwner> CreatePlgRawFileReaderFunc(runtime::CreateArgs args);

}  // namespace plugin
