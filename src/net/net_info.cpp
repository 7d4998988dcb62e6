/*
 * Counts connections, bytes and operations in atomics and turns the byte and operation totals into
 * per-second speeds. The counting calls only add to the totals; a repeating task compares them
 * with the snapshot of its previous run and stores the speeds, which the two info methods hand to
 * a callback. Everything the task touches lives in a shared State, so the task does not depend on
 * the lifetime of the record that started it. The mutex guards the id alone.
 */
#include "net/net_info.h"

#include <chrono>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "runtime/time_wheel.h"

namespace net {
namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Does not wait for the task: a run still due works on the State that its closure co-owns.
QebNetInfo::~QebNetInfo() { StopSpeedTask(); }

void QebNetInfo::DoConnect() {
  if (!Counting()) return;
  s_->con_cnt.fetch_add(1);
  const std::int32_t now = s_->online_cnt.fetch_add(1) + 1;
  std::int32_t max = s_->max_online_cnt.load();
  // A failed exchange reloads max, so the loop ends once another thread has stored an equal or
  // higher value. If threads arrive with 6 and 7 and 7 is stored first, the thread with 6 sees 7
  // and stops.
  while (now > max && !s_->max_online_cnt.compare_exchange_weak(max, now)) {
  }
}

void QebNetInfo::DoDisconnect() {
  if (!Counting()) return;
  s_->dis_cnt.fetch_add(1);
  s_->online_cnt.fetch_sub(1);
}

void QebNetInfo::DoRecvBytes(std::uint64_t n) {
  if (!Counting()) return;
  s_->recvbytes.fetch_add(n);
  s_->recvIO_cnt.fetch_add(1);
}

void QebNetInfo::DoSendBytes(std::uint64_t n) {
  if (!Counting()) return;
  s_->sendbytes.fetch_add(n);
  s_->sendIO_cnt.fetch_add(1);
}

void QebNetInfo::SetEnable(bool on) { s_->statusflag.store(on ? 0 : -1); }

void QebNetInfo::ResetInfo() {
  for (auto* c : {&s_->recvbytes, &s_->sendbytes, &s_->sendIO_cnt, &s_->recvIO_cnt, &s_->dis_cnt,
                  &s_->con_cnt, &s_->last_sendio_cnt, &s_->last_send_bytes, &s_->last_recvio_cnt,
                  &s_->last_recv_bytes}) {
    c->store(0);
  }
  s_->online_cnt.store(0);
  s_->max_online_cnt.store(0);
  // With the base unset, the next computation only takes a snapshot and leaves the speeds alone.
  s_->last_calc_ns.store(0);
}

std::string QebNetInfo::ID() const {
  std::lock_guard lock(id_mu_);
  return ID_;
}

void QebNetInfo::SetID(std::string id) {
  std::lock_guard lock(id_mu_);
  ID_ = std::move(id);
}

void QebNetInfo::CheckStartSpeedTask() {
  if (s_->last_calc_ns.load() != 0) return;
  std::string id;
  {
    std::lock_guard lock(id_mu_);
    if (ID_.empty()) ID_ = foundation::RandHexString(24);
    // Copied so that the task is registered without holding the lock.
    id = ID_;
  }
  const int dna = s_->calc_task_dna.load();
  // The closure holds the State and not this, and remembers the generation it was started under; a
  // changed generation makes it return false, which ends the task.
  runtime::AddTaskFxiedInterval(id, std::chrono::seconds(2), [state = s_, dna] {
    state->CalcSpeed();
    return dna == state->calc_task_dna.load();
  });
}

void QebNetInfo::StopSpeedTask() {
  if (s_->last_calc_ns.load() == 0) return;
  // A counter, unlike a flag, tells an old task from a new one. If a task started under 0,
  // stopping makes it 1 and a restart captures 1, so the old task ends and the new one goes on.
  s_->calc_task_dna.fetch_add(1);
  s_->last_calc_ns.store(0);
}

void QebNetInfo::CalcSpeed() { s_->CalcSpeed(); }

void QebNetInfo::State::CalcSpeed() {
  const std::int64_t now = NowNs();
  const std::int64_t last = last_calc_ns.load();
  // Each total is read once and used for both speed and snapshot, so traffic arriving during the
  // computation falls into the next interval.
  const std::uint64_t sb = sendbytes.load(), sio = sendIO_cnt.load(), rb = recvbytes.load(),
                      rio = recvIO_cnt.load();
  if (last != 0) {
    const double secs = static_cast<double>(now - last) / 1e9;
    // The system clock can be set back; the old speeds then stay, but the snapshot still moves on.
    if (secs > 0) {
      auto speed = [secs](std::uint64_t cur, std::uint64_t snap) {
        // Totals of 1000 and then 5000 bytes, 2 s apart, give 2000 per second.
        return static_cast<std::uint64_t>(static_cast<double>(cur - snap) / secs);
      };
      last_speed_sendbytes.store(speed(sb, last_send_bytes.load()));
      last_speed_sendio.store(speed(sio, last_sendio_cnt.load()));
      last_speed_recvbytes.store(speed(rb, last_recv_bytes.load()));
      last_speed_recvio.store(speed(rio, last_recvio_cnt.load()));
    }
  }
  last_calc_ns.store(now);
  last_send_bytes.store(sb);
  last_sendio_cnt.store(sio);
  last_recv_bytes.store(rb);
  last_recvio_cnt.store(rio);
}

void QebNetInfo::GetInfoCb(const InfoCb& cb) const {
  using foundation::HumanFilesizeU;
  using foundation::Sprintf;
  cb("online", s_->online_cnt.load());
  cb("max_online_cnt", s_->max_online_cnt.load());
  cb("dis_cnt", s_->dis_cnt.load());
  cb("con_cnt", s_->con_cnt.load());
  cb("recvinfo", Sprintf("%s(s) %s", HumanFilesizeU(s_->last_speed_recvbytes.load()),
                         HumanFilesizeU(s_->recvbytes.load())));
  cb("sendinfo", Sprintf("%s(s) %s", HumanFilesizeU(s_->last_speed_sendbytes.load()),
                         HumanFilesizeU(s_->sendbytes.load())));
  // A speed of 3 and a total of 120 read "3(s) 120".
  cb("recvio", Sprintf("%d(s) %d", s_->last_speed_recvio.load(), s_->recvIO_cnt.load()));
  cb("sendio", Sprintf("%d(s) %d", s_->last_speed_sendio.load(), s_->sendIO_cnt.load()));
}

void QebNetInfo::GetInfoCbDetail(const InfoCb& cb) const {
  cb("online", s_->online_cnt.load());
  cb("max_online_cnt", s_->max_online_cnt.load());
  cb("dis_cnt", s_->dis_cnt.load());
  cb("con_cnt", s_->con_cnt.load());
  cb("recv_bytes", s_->recvbytes.load());
  cb("send_bytes", s_->sendbytes.load());
  cb("speed_recvbytes", s_->last_speed_recvbytes.load());
  cb("speed_sendbytes", s_->last_speed_sendbytes.load());
  cb("recv_io", s_->recvIO_cnt.load());
  cb("send_io", s_->sendIO_cnt.load());
  cb("speed_recvio", s_->last_speed_recvio.load());
  cb("speed_sendio", s_->last_speed_sendio.load());
}

}  // namespace net
