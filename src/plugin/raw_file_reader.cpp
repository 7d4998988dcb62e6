/*
 * Turns a configured file name into a read task on the default workers and streams the file
 * through an output link. ReloadConf prepares the link, records the name and posts ReadTask, which
 * waits at its gate, opens the file, forwards blocks and then runs the end sequence: end block,
 * failure callback, end callback. Both sides meet in the members under mu_; the link and callbacks
 * are copied out under the lock and used after it is released. The recorded name is also the stop
 * signal, as a read goes on only while FileName() still equals its own name.
 */
#include "plugin/raw_file_reader.h"

#include <exception>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/output_guard.h"
#include "plugin/plug_creator.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kReadFailed = "[%s]读取文件异常:%s";
constexpr std::string_view kReadDone = "[%s]文件读取完成";

// A block of the source that keeps the source held for as long as anybody keeps the block: a
// receiver that queues blocks (a converter on the worker pool) still writes after the read has
// ended, and its outputs must find the source held until then.
ByteBlock HeldBlock(std::vector<std::uint8_t> bytes,
                    const std::shared_ptr<const foundation::SourceFileHold>& hold) {
  struct Owned {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<const foundation::SourceFileHold> hold;
  };
  // The returned block points at the bytes but shares ownership of the whole Owned object, so
  // dropping the last copy frees the bytes and this block's share of the hold together.
  auto owned = std::make_shared<const Owned>(Owned{std::move(bytes), hold});
  return ByteBlock(owned, &owned->bytes);
}

}  // namespace

// --- ReadStartGate
// --------------------------------------------------------------------------------

void ReadStartGate::Arm() {
  std::lock_guard lk(mu_);
  open_ = false;
}

void ReadStartGate::Open() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, find it closed and then miss
    // the notification.
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool ReadStartGate::IsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

void ReadStartGate::Wait() {
  std::unique_lock lk(mu_);
  ++waiting_;
  // The predicate is tested before sleeping and after each wake-up, so an open gate lets the
  // caller straight through. A waiter that wakes after the gate was armed again goes on waiting.
  cv_.wait(lk, [this] { return open_; });
  --waiting_;
}

int ReadStartGate::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

std::shared_ptr<ReadStartGate> DefaultReadStartGate() {
  static const auto gate = std::make_shared<ReadStartGate>(false);
  return gate;
}

// --- PlgRawFileReader
// -----------------------------------------------------------------------------

PlgRawFileReader::PlgRawFileReader() : gate_(DefaultReadStartGate()) {}
PlgRawFileReader::~PlgRawFileReader() = default;

foundation::Result<runtime::ObjectOwner> CreatePlgRawFileReaderFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgRawFileReader>(args);
}

foundation::Status PlgRawFileReader::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::shared_ptr<InnerEx> link;
  {
    std::lock_guard lk(mu_);
    // The link is made once and kept over later reloads; without an "output" member it keeps the
    // settings it has.
    if (!output_ex_) output_ex_ = std::make_shared<InnerEx>();
    link = output_ex_;
  }
  if (auto output = conf.ValueByName("output"); !output.IsNil()) (void)link->ReloadConf(output);
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  // Reading is posted last, so a read never starts on an output link not yet configured.
  conf.CheckExistsStrFunc("filename", [&](const std::string& text) {
    std::string name = runtime::ReplacePlaceholder(text, "$$", "$$");
    {
      std::lock_guard lk(mu_);
      // An unchanged name posts nothing: "a.bin" configured twice is read once, while "a.bin",
      // "b.bin", "a.bin" posts three reads. An empty name on a fresh reader equals the initial
      // value and is skipped too.
      if (name == filename_) return;
      // Must be stored before the read is posted, because the block handler compares FileName()
      // with its own name and would otherwise end the read after the first block.
      filename_ = name;
    }
    ASyncProcessFile(name);
  });
  return {};
}

runtime::NotifyResult PlgRawFileReader::OnObjectNotify(const std::any& /*sender*/, int op,
                                                              const std::any& conf) {
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

void PlgRawFileReader::SetOnFileEof(EofFunc fn) {
  std::lock_guard lk(mu_);
  on_file_eof_ = std::move(fn);
}

void PlgRawFileReader::SetOnReadFailed(FailFunc fn) {
  std::lock_guard lk(mu_);
  on_read_failed_ = std::move(fn);
}

// An empty gate lets reads start without waiting. A read that has already begun keeps the gate it
// copied.
void PlgRawFileReader::ConfigStartGate(std::shared_ptr<ReadStartGate> gate) {
  std::lock_guard lk(mu_);
  gate_ = std::move(gate);
}

// ReadTask copies this callback before it waits at the gate, so setting it while a read is waiting
// comes too late for that read.
void PlgRawFileReader::ConfigOnOpened(OpenedFunc fn) {
  std::lock_guard lk(mu_);
  on_opened_ = std::move(fn);
}

std::string PlgRawFileReader::FileName() const {
  std::lock_guard lk(mu_);
  return filename_;
}

std::string PlgRawFileReader::EndingFileName() const {
  std::lock_guard lk(mu_);
  return ending_name_;
}

std::string PlgRawFileReader::LastWarning() const {
  std::lock_guard lk(mu_);
  return last_warning_;
}

std::shared_ptr<InnerEx> PlgRawFileReader::OutputEx() const {
  std::lock_guard lk(mu_);
  return output_ex_;
}

void PlgRawFileReader::ASyncProcessFile(const std::string& name) {
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault("DefaultWorkers创建失败!!!");
  // The task owns a reference, so the reader lives until its queued read has finished. This
  // requires the reader to be held by a shared_ptr already.
  auto self = shared_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(CheckDNA()),
                                               [self, name] { self->ReadTask(name); });
}

void PlgRawFileReader::NoteFailure(const std::string& text) {
  // The text is passed as an argument, not as the format, because file names and error texts may
  // contain percent signs.
  runtime::Log()->InfoTypef(PlugId(), "%s", text);
  errcnt_.fetch_add(1);
  std::lock_guard lk(mu_);
  last_warning_ = text;
  last_err_t_ = foundation::Now();
}

void PlgRawFileReader::SendEnd(const std::string& name,
                               const std::shared_ptr<const foundation::SourceFileHold>& hold,
                               std::string* failure) {
  const std::shared_ptr<InnerEx> link = OutputEx();
  if (!link || link->IsReleased()) return;
  // The call is guarded so that a fault in the receiver's end-of-data work is recorded here and
  // the end callbacks in ReadTask still run.
  runtime::GuardedCallWith([&] { link->OutputBufferEx(HeldBlock({}, hold), std::any(), std::any()); },
                           [&](const std::exception_ptr& fault) {
                             runtime::PanicHandler(fault);
                             const std::string text =
                                 foundation::Sprintf(kReadFailed, name, runtime::FaultText(fault));
                             NoteFailure(text);
                             // The first failure wins: a read error already in the text is what
                             // the failure callback gets, though NoteFailure has counted both.
                             if (failure->empty()) *failure = text;
                           });
}

void PlgRawFileReader::ReadTask(const std::string& name) {
  std::shared_ptr<ReadStartGate> gate;
  OpenedFunc on_opened;
  {
    std::lock_guard lk(mu_);
    gate = gate_;
    on_opened = on_opened_;
  }
  // mu_ is free during the wait. Configuration needs that mutex, and holding it here would block
  // every setter until the gate opened.
  if (gate) gate->Wait();
  // Opened once: what is held is what is read, whatever the name stands for a moment later.
  // Held as a source until the end callbacks have run and every block handed on is dropped: no
  // output of what reads it (a converter writing on through its end-of-data flush, queued or
  // not) may land on it.
  const auto opened = foundation::OpenToRead(name);
  // A failed open does not return early: -1 takes the descriptor's place and the task continues,
  // so the end block and the callbacks still follow.
  const foundation::Fd file(opened ? *opened : -1);
  const auto source = std::make_shared<const foundation::SourceFileHold>(
      foundation::SourceFileHold::OfOpen(file.get()));

  std::string failure;
  runtime::GuardedCallWith(
      [&] {
        if (on_opened) on_opened(name);
        const auto handler = [&](std::vector<std::uint8_t>&& bytes) {
          // The link is looked up again for each block. If it is missing or released the bytes are
          // dropped, but the read still runs on.
          const std::shared_ptr<InnerEx> link = OutputEx();
          if (link && !link->IsReleased()) {
            link->OutputBufferEx(HeldBlock(std::move(bytes), source), std::any(), std::any());
          }
          // Checked after the block has been handed on, so a read overtaken by a new name still
          // delivers the block it was working on.
          return FileName() == name;
        };
        // Each block gets its own buffer because the handler moves it into a block that receivers
        // may keep. A 2500-byte file needs at least three of them.
        const auto supplier = [] { return std::vector<std::uint8_t>(kBlockSize); };
        const foundation::IOResult r =
            opened ? foundation::ReadFdBlockBufOffset(file.get(), name, 0, handler, supplier)
                   : foundation::IOResult{0, foundation::Fail(opened.error())};
        if (!r.ok()) {
          failure = foundation::Sprintf(kReadFailed, name, r.status.error().text);
          NoteFailure(failure);
        }
      },
      [&](const std::exception_ptr& fault) {
        runtime::PanicHandler(fault);
        failure = foundation::Sprintf(kReadFailed, name, runtime::FaultText(fault));
        NoteFailure(failure);
      });
  SendEnd(name, source, &failure);

  EofFunc eof;
  FailFunc failed;
  {
    // The name is set before the callbacks run, so EndingFileName() is right inside them. They are
    // called without the lock, since they may use getters that take this non-recursive mutex.
    std::lock_guard lk(mu_);
    ending_name_ = name;
    eof = on_file_eof_;
    failed = on_read_failed_;
  }
  if (!failure.empty() && failed) failed(failure);
  if (eof) {
    eof();
  } else {
    runtime::Log()->InfoTypef(PlugId(), kReadDone, name);
  }
}

foundation::SuperValue PlgRawFileReader::StatusJSON() const {
  foundation::SuperValue page = foundation::NewSVObject();
  std::string name;
  std::string warning;
  foundation::Time err_t;
  {
    // One lock covers the name, the warning and its time, so these three fit together. The error
    // count is read separately and may already include a failure whose text is not stored yet.
    std::lock_guard lk(mu_);
    name = filename_;
    warning = last_warning_;
    err_t = last_err_t_;
  }
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault("DefaultWorkers创建失败!!!");
  page.SetKeyString("filename", name);
  page.SetKeyString("last_err_t", foundation::DateTimeString3(err_t));
  page.SetKeyInt("err_cnt", errcnt_.load());
  page.SetKeyString("last_warning", warning);
  page.SetKeyString("read-task",
                    runtime::DefaultWorkers().GroupSimpleStatus(runtime::GroupKey(PlugDNA())));
  return page;
}

HttpAnswer PlgRawFileReader::OnHttpStatus(PlgHttpRec& /*rec*/) {
  return HttpAnswer{std::any(StatusJSON()), 0, {}};
}

}  // namespace plugin
