/*
 * Chooses one live source among several channels and hands its blocks to the listeners. Each
 * member listens to its own channel, stamps the time of its last block and reports connects,
 * losses and blocks to the multi-channel, which it knows through a weak pointer. Those reports
 * post a choice to the worker pool, and the choice sets the current member that later blocks are
 * compared with. The member and the multi-channel have a mutex each, released before they call a
 * channel's Start or Stop or a listener.
 */
#include "channels/comm_multi.h"

#include <algorithm>
#include <limits>

#include "channels/comm_factory.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/release_worker.h"
#include "runtime/workers.h"

namespace channels {
namespace {

constexpr std::chrono::milliseconds kStopLook{500};
// Half the minimum, so that NowNs() minus it cannot overflow: the difference is about 2^62 ns, far
// above a limit of 5 s, and a member without a block yet counts as silent.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- Member ----------------------------------------------------------------------------------

CommMultiChannelSingle::CommMultiChannelSingle(int sn, std::string caption,
                                               std::weak_ptr<CommMultiChannel> owner, CommPtr comm)
    : sn_(sn), caption_(std::move(caption)), last_recv_ns_(kNever), owner_(std::move(owner)), comm_(std::move(comm)) {}

// The raw pointer is enough here; shared_from_this no longer works in a destructor.
CommMultiChannelSingle::~CommMultiChannelSingle() {
  if (comm_) comm_->RemoveListener(this);
}

CommPtr CommMultiChannelSingle::Comm() const {
  std::lock_guard lk(mu_);
  return comm_;
}

std::shared_ptr<CommMultiChannel> CommMultiChannelSingle::Owner() const {
  std::lock_guard lk(mu_);
  return owner_.lock();
}

void CommMultiChannelSingle::DoRelease() {
  std::lock_guard lk(mu_);
  owner_.reset();
  comm_.reset();
}

// The flag lets one caller through per cycle. The listener is added before the channel starts, so
// that the first connect is not missed.
void CommMultiChannelSingle::Start() {
  int expected = 0;
  if (!startflag_.compare_exchange_strong(expected, 1)) return;
  auto comm = Comm();
  if (!comm) return;
  stopped_.store(false);
  comm->AddListener(runtime::OwnerOf<I_CommListener>(this));
  comm->Start();
  runtime::Log()->Infof("[%d]%s", sn_, caption_);
}

void CommMultiChannelSingle::Stop() {
  int expected = 1;
  if (!startflag_.compare_exchange_strong(expected, 0)) return;
  auto comm = Comm();
  if (comm) {
    comm->Stop();
    // The member must still be listening here, because OnDisconnect is what sets can_stop_. A
    // member that never connected passes at once, as can_stop_ starts true; otherwise the wait has
    // no upper limit, and kStopLook only sets how often the condition is looked at again.
    std::unique_lock lk(mu_);
    while (!can_stop_cv_.wait_for(lk, kStopLook, [&] { return can_stop_; })) {
    }
    lk.unlock();
    comm->RemoveListener(this);
  }
  stopped_.store(true);
}

bool CommMultiChannelSingle::CanUse(std::chrono::nanoseconds limit) const {
  return connected_.load() && NowNs() - last_recv_ns_.load() < limit.count();
}

void CommMultiChannelSingle::OnConnect(I_Comm&) {
  {
    std::lock_guard lk(mu_);
    can_stop_ = false;
  }
  connected_.store(true);
  if (auto owner = Owner()) owner->OnChannelConnect(Self());
}

void CommMultiChannelSingle::OnDisconnect(I_Comm&) {
  connected_.store(false);
  {
    // Changed under mu_, so that a Stop between its test and its sleep cannot miss the notify.
    // connected_ is already false, so the choice posted below cannot pick this member.
    std::lock_guard lk(mu_);
    can_stop_ = true;
  }
  can_stop_cv_.notify_all();
  if (auto owner = Owner()) owner->OnChannelDisconnect(Self());
}

void CommMultiChannelSingle::OnReceive(I_Comm&, std::span<const std::uint8_t> block, int n) {
  // A dropped block does not stamp the time either, so it does not make the member usable.
  // first_dropped_ is not reset by Start: a reconnect or a second cycle drops nothing more.
  if (filterfirstrecv.load() == 1 && !first_dropped_.exchange(true)) return;
  last_recv_ns_.store(NowNs());
  // n is held between 0 and the block's size: -1 gives an empty block, and 300 on a block of 200
  // gives 200.
  auto data = block.first(std::min(block.size(), static_cast<std::size_t>(std::max(n, 0))));
  if (auto owner = Owner()) owner->OnChannelRecv(Self(), data);
}

// --- Multi-channel ---------------------------------------------------------------------------

CommMultiChannel::CommMultiChannel(std::string caption) : caption_(std::move(caption)) {}

CommMultiChannel::~CommMultiChannel() = default;

int CommMultiChannel::Send(std::span<const std::uint8_t>, int) {
  runtime::Log()->Infof("[%s]不能进行数据发送", caption_);
  return 0;
}

MultiMemberPtr CommMultiChannel::AddChannel(int sn, std::string caption, CommPtr comm) {
  // weak_from_this needs the multi-channel to be held by a shared pointer already; otherwise the
  // member gets no owner and its events go nowhere.
  auto m = runtime::MakeOwner<CommMultiChannelSingle>(sn, std::move(caption), weak_from_this(), std::move(comm));
  std::lock_guard lk(mu_);
  members_.push_back(m);
  return m;
}

void CommMultiChannel::Remove(const MultiMemberPtr& member) {
  {
    std::lock_guard lk(mu_);
    std::erase(members_, member);
  }
  member->DoRelease();
}

std::vector<MultiMemberPtr> CommMultiChannel::Members() const {
  std::lock_guard lk(mu_);
  return members_;
}

MultiMemberPtr CommMultiChannel::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void CommMultiChannel::Start() {
  for (const auto& m : Members()) m->Start();
}

void CommMultiChannel::Stop() {
  // Each stop may wait for its own disconnect, so one slow member does not hold up the others or
  // the caller. The task's copy of the pointer keeps the member alive until it is done.
  for (const auto& m : Members()) {
    runtime::StartGuardedTask([m] { m->Stop(); });
  }
}

// A block that leads to a choice is not passed on itself. With member 2 in use, a block of member
// 1 only posts the choice, and 1's data flows once that has run. Blocks of higher-numbered members
// are dropped while the current one is usable.
void CommMultiChannel::OnChannelRecv(const MultiMemberPtr& member, std::span<const std::uint8_t> block) {
  auto cur = Current();
  if (cur && cur->CanUse(UsableLimit())) {
    if (member->Sn() < cur->Sn()) {
      PostChoose();
    } else if (member == cur) {
      listeners_.Receive(*this, block, static_cast<int>(block.size()));
    }
    return;
  }
  PostChoose();
}

void CommMultiChannel::OnChannelConnect(const MultiMemberPtr&) { PostChoose(); }

void CommMultiChannel::OnChannelDisconnect(const MultiMemberPtr&) { PostChoose(); }

void CommMultiChannel::PostChoose() {
  // Held weakly, so a queued choice does not keep the multi-channel alive.
  std::weak_ptr<CommMultiChannel> weak = weak_from_this();
  // A refused post is dropped: the next member event posts another.
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(static_cast<const void*>(this)), [weak] {
    if (auto self = weak.lock()) self->Choose();
  });
}

void CommMultiChannel::Choose() {
  std::vector<MultiMemberPtr> usable;
  for (const auto& m : Members()) {
    if (m->CanUse(UsableLimit())) usable.push_back(m);
  }
  std::sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) { return a->Sn() < b->Sn(); });
  std::unique_lock lk(mu_);
  if (usable.empty()) {
    current_.reset();
    lk.unlock();
    runtime::Log()->Infof("[%s]没有任何通道连接", caption_);
    return;
  }
  if (usable.front() == current_) return;
  current_ = usable.front();
  // Copied under the lock, because current_ may change as soon as it is released for the log line.
  const std::string member_caption = current_->Caption();
  lk.unlock();
  runtime::Log()->Infof("[%s]使用通道[%s]数据", caption_, member_caption);
}

foundation::Result<runtime::Owner<CommMultiChannel>> NewCommMultiChannelFromCmdLine(std::string_view command) {
  constexpr std::string_view kKey = "multichannel://";
  const std::string_view rest = command.starts_with(kKey) ? command.substr(kKey.size()) : std::string_view{};
  auto conf = rest.empty() ? foundation::Result<foundation::SuperValue>(foundation::Fail("empty"))
                           : foundation::NewValueFromJson(rest, false, false);
  // The command quotes its members' commands, credentials and all.
  if (!conf || conf->IsNil()) {
    return foundation::Fail(
        foundation::Sprintf("非法的[multichannel]配置:%s", MaskConfiguredText(command)));
  }
  if (!conf->Exists("list")) {
    return foundation::Fail(foundation::Sprintf("multichannel:配置非法, 缺少channel(list):%s",
                                                MaskConfiguredText(command)));
  }
  auto multi = runtime::MakeOwner<CommMultiChannel>(conf->StringByName("caption", ""));
  std::int64_t i = 0;
  conf->ValueByName("list").Range([&](std::string_view, const foundation::SuperValue& entry) {
    // Counted before the entry is checked, so the defaults follow the place in the list: the third
    // entry gets number 2 and caption "02" even when the second was left out.
    const std::int64_t idx = i++;
    const std::string cmdline = entry.StringByName("cmdline", "");
    auto comm = CreateCommFromCmdLineAndConf(cmdline, entry.StringByName("cmdconf", ""));
    if (!comm) {
      // The entry as it is, with the command's credentials masked.
      auto shown = entry.Clone();
      if (!cmdline.empty()) shown.SetKeyString("cmdline", MaskSecretValue(cmdline));
      runtime::Log()->Warnf("channel配置[%s]非法:%s", shown.AsJSONBytesEx(false, false),
                            MaskConfiguredText(comm.error().text));
      return true;
    }
    if (!*comm) return true;
    const int sn = static_cast<int>(entry.IntByName("sn", idx));
    auto member = multi->AddChannel(sn, entry.StringByName("caption", foundation::Sprintf("%.2d", idx)), *comm);
    // The filter is on unless the entry turns it off, unlike a member added directly through
    // AddChannel.
    member->filterfirstrecv.store(static_cast<int>(entry.IntByName("filterfirstrecv", 1)));
    runtime::Log()->Infof("添加Channel[%d][%s]", sn, member->Caption());
    return true;
  });
  return multi;
}

}  // namespace channels
