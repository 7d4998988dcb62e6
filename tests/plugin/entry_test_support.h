#pragma once
// A stand-in receiver for the raw file reader and the program entry tests: it keeps every
// block it is handed (in order, by topic), can hold the first block until released, and can
// fault on a block. Registered under kTypeKey by entry_test_support.cpp.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "support/temp_dir.h"

namespace plugin::testing {

class BlockSink : public PlgBase, public IDispatchData {
 public:
  static constexpr std::string_view kTypeKey = "test.entry.sink";

  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;

  struct Seen {
    std::string topic;
    ByteBlock block;
  };
  std::vector<Seen> Blocks() const;
  std::vector<std::size_t> Sizes() const;
  int EndBlocks() const;
  void Clear();
  // The next non-empty block waits in DispatchData until Release; WaitHeld returns once it
  // is waiting.
  void HoldNext();
  void WaitHeld();
  void Release();
  // Blocks after this many non-empty ones fault.
  void FaultAfter(int n);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool hold_ = false;
  bool held_ = false;
  int fault_after_ = -1;
  int data_blocks_ = 0;
};

// The bytes 0, 1, 2 ... (mod 251) written to a new file of n bytes.
std::vector<std::uint8_t> WriteTestFile(const std::filesystem::path& path, std::size_t n);

using TempDir = test_support::TempDir;

}  // namespace plugin::testing
