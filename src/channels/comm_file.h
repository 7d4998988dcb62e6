#pragma once
// Write-only channels that put what they are sent into files named from a time pattern
// ("#yyyy##mm##dd##hh#..."): "filew://<utc flag>/<pattern>" and
// "filewEx://<escaped JSON settings>/<pattern>" append through a write buffer to the file of
// the current period; "fileREW://<utc flag>/<pattern>" makes every block the whole content of
// the current period's file. Neither keeps listeners nor delivers events. Calls on one channel
// must not run concurrently (no lock of their own).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/comm.h"
#include "foundation/time_text.h"

namespace channels {

// The clock a file name is made from; unset means the current time.
using FileTimeSource = std::function<foundation::Time()>;

class CommRawFileWriter : public I_Comm {
 public:
  // The write buffer's size when WBufSize is 0 or less.
  static constexpr int kDefaultBufSize = 4096;

  CommRawFileWriter(std::string pattern, bool utc, int buf_size);
  // Whatever is still buffered reaches the file.
  ~CommRawFileWriter() override;
  CommRawFileWriter(const CommRawFileWriter&) = delete;
  CommRawFileWriter& operator=(const CommRawFileWriter&) = delete;

  void AddListener(I_CommListener*) override {}
  void RemoveListener(I_CommListener*) override {}
  // n bytes appended; -1 when no file could be opened or the write failed.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  void Stop() override;

  // The name the pattern gives for the current time.
  std::string CurrentFileName() const;
  bool IsUtcTime() const { return utc_; }
  int WBufSize() const { return buf_size_ > 0 ? buf_size_ : kDefaultBufSize; }
  const std::string& LastFile() const { return lastfile_; }

  FileTimeSource GetTimeCB;

 private:
  bool CheckFile();
  bool ReopenIfUnlinked();
  bool Flush();
  void CloseFile();

  const std::string pattern_;
  const bool utc_;
  const int buf_size_;
  std::string lastfile_;
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
};

class CommRawFileReWriter : public I_Comm {
 public:
  CommRawFileReWriter(std::string pattern, bool utc);

  void AddListener(I_CommListener*) override {}
  void RemoveListener(I_CommListener*) override {}
  // The n bytes become the file's whole content; n, or -1 when the file could not be
  // written.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  void Stop() override {}

  std::string CurrentFileName() const;
  bool IsUtcTime() const { return utc_; }

  FileTimeSource GetTimeCB;

 private:
  const std::string pattern_;
  const bool utc_;
};

// The channels of the three file commands, or null when the command is refused.
std::shared_ptr<CommRawFileWriter> NewCommFileWFromCmd(std::string_view command);
std::shared_ptr<CommRawFileWriter> NewCommFileWFromCmdEx(std::string_view command);
std::shared_ptr<CommRawFileReWriter> NewCommFileREWFromCmd(std::string_view command);

}  // namespace channels
