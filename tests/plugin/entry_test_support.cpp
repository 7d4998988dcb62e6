/*
 * Implements the receiving plug-in used by tests and a writer of predictable test files. Blocks
 * arrive through DispatchData and are kept under one mutex, while the test thread holds, releases,
 * faults or reads them through the other methods. For a hold, call HoldNext before the block is
 * sent, then WaitHeld, then Release.
 */
#include "entry_test_support.h"

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "runtime/registry.h"

namespace plugin::testing {
namespace {

const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(BlockSink::kTypeKey, [] { return runtime::MakeOwner<BlockSink>(); });
  return true;
}();

}  // namespace

foundation::Status BlockSink::DispatchData(std::string_view topic, const std::any& /*sender*/,
                                           const std::any& data, const std::any& /*tag*/) {
  const auto* block = std::any_cast<ByteBlock>(&data);
  if (block == nullptr || !*block) return {};
  std::unique_lock lk(mu_);
  if (!(*block)->empty()) {
    // Tested before counting: after FaultAfter(2) two non-empty blocks pass and the third throws.
    // Empty blocks are neither counted, held nor faulted.
    if (fault_after_ >= 0 && data_blocks_ >= fault_after_) {
      throw std::runtime_error("sink fault");
    }
    ++data_blocks_;
    if (hold_) {
      hold_ = false;
      held_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so the test can still call Blocks or Release. The held block
      // is not in the list until it is released.
      cv_.wait(lk, [this] { return !held_; });
    }
  }
  seen_.push_back({std::string(topic), *block});
  return {};
}

std::vector<BlockSink::Seen> BlockSink::Blocks() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<std::size_t> BlockSink::Sizes() const {
  std::vector<std::size_t> out;
  for (const auto& s : Blocks()) out.push_back(s.block->size());
  return out;
}

int BlockSink::EndBlocks() const {
  int n = 0;
  for (const auto& s : Blocks()) n += s.block->empty() ? 1 : 0;
  return n;
}

// Also resets the fault limit and the count, but leaves a pending or running hold as it is.
void BlockSink::Clear() {
  std::lock_guard lk(mu_);
  seen_.clear();
  fault_after_ = -1;
  data_blocks_ = 0;
}

void BlockSink::HoldNext() {
  std::lock_guard lk(mu_);
  hold_ = true;
}

void BlockSink::WaitHeld() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return held_; });
}

void BlockSink::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void BlockSink::FaultAfter(int n) {
  std::lock_guard lk(mu_);
  fault_after_ = n;
}

std::vector<std::uint8_t> WriteTestFile(const std::filesystem::path& path, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
  return bytes;
}

}  // namespace plugin::testing
