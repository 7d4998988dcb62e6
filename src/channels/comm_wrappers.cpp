/*
 * Puts a layer between an inner channel and its listeners. A wrapper listens to the inner channel
 * and reports what it lets through to its own listeners, with itself as the sender; Send, Start
 * and Stop go straight down. The task sender adds a packet repeated by a timer on the shared I/O
 * runner and ended by a stop flag; the NMEA getter cuts the byte stream into checked sentences. A
 * wrapper needs an owner before it is given its inner channel, because it registers through that
 * owner.
 */
#include "channels/comm_wrappers.h"

#include <algorithm>
#include <utility>

#include "channels/comm_factory.h"
#include "channels/comm_parse.h"
#include "foundation/text.h"
#include "foundation/url_escape.h"
#include "gnss/nmea.h"
#include "net/io_runner.h"
#include "runtime/logger.h"
#include "runtime/release_worker.h"

namespace channels {
namespace {

constexpr std::chrono::milliseconds kDefaultInterval{1000};
// A repetition never runs faster than this, whatever the interval says.
constexpr std::chrono::milliseconds kMinInterval{1};
constexpr std::string_view kHexPrefix = "hex:";

std::span<const std::uint8_t> Valid(std::span<const std::uint8_t> block, int n) {
  // An n of -1 gives an empty block, and an n beyond the end gives the whole block.
  return block.first(std::min(block.size(), static_cast<std::size_t>(std::max(n, 0))));
}

}  // namespace

CommInnerWrapper::~CommInnerWrapper() {
  if (inner_) inner_->RemoveListener(this);
}

void CommInnerWrapper::SetInnerDataComm(CommPtr inner) {
  CommPtr old;
  {
    std::lock_guard lk(mu_);
    if (inner == inner_) return;
    old = std::exchange(inner_, std::move(inner));
    // Registered under the lock, so that a concurrent call replacing this channel cannot remove
    // the registration before it is made.
    if (inner_) inner_->AddListener(runtime::OwnerOf<I_CommListener>(this));
  }
  // Outside the lock: the removal waits for calls into this wrapper still running on other
  // threads, which may take it.
  if (old) old->RemoveListener(this);
}

CommPtr CommInnerWrapper::InnerDataComm() const {
  std::lock_guard lk(mu_);
  return inner_;
}

int CommInnerWrapper::Send(std::span<const std::uint8_t> bytes, int n) {
  // The copy is used outside the lock, so a slow inner Send does not hold up SetInnerDataComm.
  auto inner = InnerDataComm();
  return inner ? inner->Send(bytes, n) : 0;
}

void CommInnerWrapper::Start() {
  if (auto inner = InnerDataComm()) inner->Start();
}

void CommInnerWrapper::Stop() {
  if (auto inner = InnerDataComm()) inner->Stop();
}

// ---------------------------------------------------------------------------------------------

CommTaskSender::CommTaskSender(std::chrono::milliseconds interval, std::vector<std::uint8_t> packet)
    : interval_(std::max(interval, kMinInterval)), packet_(std::move(packet)) {}

// Each wrapper leaves its channel first, while all of it is still there for a delivery that is
// running meanwhile.
CommTaskSender::~CommTaskSender() {
  SetInnerDataComm(nullptr);
  // Set after the channel is left: an OnConnect still running until then could clear the flag
  // again.
  stopped_.store(true);
  std::lock_guard lk(timer_mu_);
  if (timer_) timer_->cancel();
}

void CommTaskSender::OnConnect(I_Comm&) {
  stopped_.store(false);
  SendPack();
}

// A pending wait is left to run out; SendPack then sees the flag and returns without arming again,
// which ends the repetition.
void CommTaskSender::OnDisconnect(I_Comm&) { stopped_.store(true); }

void CommTaskSender::OnReceive(I_Comm&, std::span<const std::uint8_t> block, int n) {
  listeners_.Receive(*this, block, n);
}

void CommTaskSender::SendPack() {
  if (stopped_.load()) return;
  auto inner = InnerDataComm();
  if (!inner) return;
  runtime::Log()->Debugf("send:[%s]",
                         std::string_view(reinterpret_cast<const char*>(packet_.data()), packet_.size()));
  (void)inner->Send(packet_, static_cast<int>(packet_.size()));
  // Armed whatever Send returned, so a packet the inner channel did not take is followed by
  // another try one interval later.
  Arm();
}

void CommTaskSender::Arm() {
  std::lock_guard lk(timer_mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  // Re-arming cancels a wait left from an earlier connection, so one repetition runs at a time.
  timer_->expires_after(interval_);
  // Weak, so that a pending wait does not keep the sender alive.
  std::weak_ptr<CommTaskSender> weak =
      std::static_pointer_cast<CommTaskSender>(weak_from_this().lock());
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->SendPack();
  });
}

// ---------------------------------------------------------------------------------------------

CommNMEAGetter::~CommNMEAGetter() { SetInnerDataComm(nullptr); }

CommNMEAGetter::CommNMEAGetter() {
  const std::uint8_t start = '$';
  const std::uint8_t end = '*';
  pack_.SetSEBuf({&start, 1}, {&end, 1});
}

void CommNMEAGetter::OnReceive(I_Comm&, std::span<const std::uint8_t> block, int n) {
  const auto data = Valid(block, n);
  std::size_t p = 0;
  while (p < data.size()) {
    // pack_ may still hold the start of a frame from the block before, while p counts positions in
    // this block alone.
    const int r = pack_.InputBuf(data.subspan(p), static_cast<int>(data.size() - p));
    const auto consumed = static_cast<std::size_t>(pack_.GetDecodeL());
    if (r == foundation::kSEMore) return;  // unfinished frame kept for the next block
    if (r != foundation::kSEFrame) {
      pack_.Reset();
      // At least one byte is passed over, or the loop would not end when nothing was consumed.
      p += std::max<std::size_t>(consumed, 1);
      continue;
    }
    // The two checksum digits must follow in this very block.
    const std::size_t end = p + consumed;
    const std::size_t take = std::min<std::size_t>(2, data.size() - end);
    const int added = take > 0 ? pack_.ForceAppend(data.subspan(end, take), static_cast<int>(take)) : 0;
    const auto frame = pack_.GetRawBuf();
    gnss::NMEA rec;
    const bool good =
        rec.ParseText(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())) == 0 &&
        rec.IsOK;
    if (good) {
      listeners_.Receive(*this, frame, static_cast<int>(frame.size()));
      p = end + static_cast<std::size_t>(added);
    } else {
      // Moves on by a single byte rather than past the rejected frame, so that a sentence
      // beginning inside it can still be found.
      p += 1;
    }
    pack_.Reset();
  }
}

// ---------------------------------------------------------------------------------------------

runtime::Owner<CommTaskSender> NewCommTaskSenderFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "tasksender://";
  if (!command.starts_with(kKey)) return {};
  auto parts = SplitCommParts(command.substr(kKey.size()), 3);
  if (parts.size() < 3) return {};
  auto inner = CreateCommFromCmdLine(parts[2]);
  if (!inner || !*inner) return {};
  auto ms = ParseCommInt32(parts[0]);
  // "500" gives 500 ms and a text that is no number 1000 ms; "0" is raised to 1 ms by the
  // constructor.
  const std::chrono::milliseconds interval = ms ? std::chrono::milliseconds(*ms) : kDefaultInterval;
  std::vector<std::uint8_t> packet;
  if (parts[1].starts_with(kHexPrefix)) {
    packet = foundation::HexStrToBuf(parts[1].substr(kHexPrefix.size()));
  } else {
    // Escaping lets the packet hold a "/", which would otherwise end this part: "%2F" becomes "/".
    // A text that cannot be unescaped is sent as it stands.
    auto text = foundation::UnescapeEx(parts[1], foundation::kEscapeModeQueryComponent);
    const std::string plain = text ? *text : std::string(parts[1]);
    runtime::Log()->Infof("tasksender:[%s]", plain);
    packet.assign(plain.begin(), plain.end());
  }
  auto sender = runtime::MakeOwner<CommTaskSender>(interval, std::move(packet));
  sender->SetInnerDataComm(std::move(*inner));
  return sender;
}

runtime::Owner<CommNMEAGetter> NewCommNMEAGetterFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "nmeagetter://";
  if (!command.starts_with(kKey) || command.size() == kKey.size()) return {};
  // The rest is passed on unsplit, so the inner command may have "/" parts of its own.
  auto inner = CreateCommFromCmdLine(command.substr(kKey.size()));
  if (!inner || !*inner) return {};
  auto getter = runtime::MakeOwner<CommNMEAGetter>();
  getter->SetInnerDataComm(std::move(*inner));
  return getter;
}

}  // namespace channels
