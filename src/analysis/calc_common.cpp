/*
 * Gives calculations their request time, output file names and file reading, and runs them off the
 * request threads. A caller takes a LongWaitSlot, tests it and moves it into RunCalculation, which
 * defers the reply, posts the work to a pool and completes the reply from there. One atomic
 * counter shared by all callers bounds the places, and the pool has one thread for each place.
 */
#include "analysis/calc_common.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "analysis/program_runner.h"
#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "runtime/fault.h"

namespace analysis {

foundation::Time RequestTimeUTC(plugin::PlgHttpRec& rec) {
  const foundation::Time now = foundation::Now().UTC();
  const std::string text = rec.QryAsString("time", "");
  if (!text.empty()) return foundation::TryStrToTime(text, foundation::Zone::UTC(), now);
  const std::int64_t ts = rec.QryAsInt64("timestamp", 0);
  if (ts > 0) return foundation::Time::FromUnix(ts, 0, foundation::Zone::UTC());
  return now;
}

void ReplyFailure(plugin::PlgHttpRec& rec, int errcode, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "errcode", errcode, "msg", std::string(msg));
}

std::string MakeOutputFileName(const std::string& temp_dir, std::string_view ext) {
  const foundation::Time now = foundation::Now().Local();
  // Two digits of year and two of month: March 2025 gives "2503".
  const std::string month = foundation::Sprintf("%02d%02d", now.Year() % 100, now.Month());
  const std::string name =
      foundation::Sprintf("out.%s.%s", foundation::RandHexString(24), std::string(ext));
  std::string file = foundation::CombineFilePath({temp_dir, "tempfiles", month, name});
  (void)foundation::ForceCreateFilePath(file);
  return file;
}

foundation::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return foundation::Fail(foundation::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream s;
  // An empty file inserts nothing and sets failbit on s, but str() still returns "", so it reads
  // as a success.
  s << in.rdbuf();
  return s.str();
}

namespace {
std::atomic<int>& LongWaitsHeld() {
  static std::atomic<int> held{0};
  return held;
}
}  // namespace

LongWaitSlot LongWaitSlot::Take() {
  auto& held = LongWaitsHeld();
  int n = held.load();
  while (n < kMaxLongWaits) {
    // A failed exchange reloads n, so the limit is tested again. With 3 held and two callers, one
    // makes it 4; the other then sees 4 and leaves the loop without a place.
    if (held.compare_exchange_weak(n, n + 1)) return LongWaitSlot(true);
  }
  return LongWaitSlot(false);
}

LongWaitSlot::~LongWaitSlot() {
  // A moved-from slot has held_ false, so a place is given back once however often the slot was
  // moved.
  if (held_) LongWaitsHeld().fetch_sub(1);
}

namespace {
// One thread per place among the long waits, so a calculation that holds a place never queues.
boost::asio::thread_pool& CalculationPool() {
  static auto* pool = new boost::asio::thread_pool(kMaxLongWaits);
  return *pool;
}
}  // namespace

void RunCalculation(plugin::PlgHttpRec& rec, LongWaitSlot slot,
                    std::function<plugin::PlgReplyFill(const RunCancel&)> run) {
  auto cancel = std::make_shared<RunCancel>();
  // No deadline of the reply's own: every calculation ends within its program's time limit.
  auto late = plugin::DeferPlgReply(rec, std::chrono::milliseconds::zero(), {},
                                    [cancel] { cancel->Cancel(); });
  auto place = std::make_shared<LongWaitSlot>(std::move(slot));
  boost::asio::post(CalculationPool(), [late, place, cancel, run = std::move(run)]() mutable {
    plugin::PlgReplyFill reply;
    // The exchange moves run into a temporary that dies with this statement, so what it captured
    // is gone before the reply is completed. If run throws, the handler gets the exception and the
    // still default reply is sent, so the request does not stay open.
    runtime::GuardedCallWith([&] { reply = std::exchange(run, nullptr)(*cancel); },
                             [](const std::exception_ptr& e) { runtime::PanicHandler(e); });
    place.reset();
    (void)plugin::CompletePlgReply(*late, std::move(reply));
  });
}

std::chrono::milliseconds RunLimitFromSecs(std::int64_t secs) {
  if (secs <= 0) return kDefaultRunLimit;
  return std::chrono::seconds(secs);
}

}  // namespace analysis
