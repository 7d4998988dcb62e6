/*
 * Gathers the caster's answer for one connection at a time and reports its verdict once. Begin
 * opens a round, Feed appends and judges, a timer started by the first bytes judges again when
 * time is up, and End closes the round.
 */
#include "ntrip/source_reply_wait.h"

#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "ntrip/ntrip_request.h"

namespace ntrip {

std::shared_ptr<SourceReplyWait> SourceReplyWait::New(const net::TcpStrand& strand,
                                                      OnVerdict on_verdict) {
  return std::shared_ptr<SourceReplyWait>(new SourceReplyWait(strand, std::move(on_verdict)));
}

SourceReplyWait::SourceReplyWait(const net::TcpStrand& strand, OnVerdict on_verdict)
    : strand_(strand), on_verdict_(std::move(on_verdict)) {}

void SourceReplyWait::Begin() {
  std::lock_guard lk(mu_);
  ++conn_;
  decided_ = false;
  reply_.clear();
}

bool SourceReplyWait::Feed(std::span<const std::uint8_t> bytes) {
  std::uint64_t conn = 0;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (decided_) return false;
    first = reply_.empty();
    reply_.append(bytes.begin(), bytes.end());
    conn = conn_;
  }
  if (first) {
    // A timer per connection, held by its own handler: nothing of an older connection's wait
    // is shared with the next one's.
    auto t = std::make_shared<boost::asio::steady_timer>(strand_, kSourceReplyWait);
    // Weak, so a pending timer does not keep the wait alive.
    std::weak_ptr<SourceReplyWait> weak = weak_from_this();
    t->async_wait([weak, t, conn](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Judge(conn, true);
    });
  }
  Judge(conn, false);
  return true;
}

std::string SourceReplyWait::End() {
  std::lock_guard lk(mu_);
  ++conn_;
  std::string gathered = decided_ ? std::string() : std::exchange(reply_, {});
  decided_ = true;
  return gathered;
}

bool SourceReplyWait::Decided() const {
  std::lock_guard lk(mu_);
  return decided_;
}

void SourceReplyWait::Judge(std::uint64_t conn, bool ended) {
  std::string line;
  std::string reply;
  int verdict = 0;
  {
    std::lock_guard lk(mu_);
    // Begin, End and Begin take conn_ to 1, 2 and 3, so a timer armed for 1 finds 3 and drops out.
    if (decided_ || conn != conn_) return;
    verdict = JudgeSourceReply(reply_, &line, ended);
    if (verdict == 0) return;
    // Set before the callback runs unlocked, so no second verdict can follow and the callback may
    // call Begin or End.
    decided_ = true;
    reply = std::exchange(reply_, {});
  }
  on_verdict_(verdict, line, std::move(reply));
}

}  // namespace ntrip
