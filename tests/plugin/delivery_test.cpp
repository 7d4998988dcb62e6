/*
 * Checks which way a block or value reaches its target when the target offers some mix of data
 * entry, own hub, being a hub, and key-value sender. MakeTarget puts such a target together from
 * mixins, and the mixin that is reached writes its letter, the topic and the payload into a
 * Journal. The tests send through InnerEx, InnerOutput or InnerPlug, then read the journal or the
 * log lines. Targets hold the journal by raw pointer, so it has to outlive every send made to
 * them.
 */
#include "plugin/delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "plugin/inner_plug.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "support/loaded_plugs.h"
#include "support/written_lines.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Block;
using testing::DataText;
using test_support::WrittenLines;

// One arrival at a test target: which way, on what topic, what.
struct Arrival {
  std::string way;  // "D" data entry, "H" its hub, "S" itself a hub, "K" key-value sender
  std::string topic;
  std::string data;
  std::any sender;
  std::any tag;
};

class Journal {
 public:
  void Add(Arrival a) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(a));
  }
  std::vector<Arrival> Take() {
    std::lock_guard lk(mu_);
    // Leaves an empty list behind, so the next reading holds only what arrived since this one.
    return std::exchange(list_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Arrival> list_;
};

runtime::SubscribeCbFunc RecordAs(Journal* j, std::string way) {
  // The journal is captured as a bare pointer and the letter by value: the callback outlives this
  // call, so a reference to way would dangle.
  return [j, way](const std::any& sender, const std::string& topic, const std::any&,
                  const std::any& data, const std::any& tag, bool&) {
    j->Add({way, topic, DataText(data), sender, tag});
    return true;
  };
}

// Mixins for the four ways; a target type is any combination of them.
template <int>
struct None {};
using NoEntry = None<0>;
using NoHub = None<1>;
using NoSelf = None<2>;
using NoKVs = None<3>;
struct WithEntry : IDispatchData {
  Journal* journal = nullptr;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override {
    journal->Add({"D", std::string(topic), DataText(data), sender, tag});
    return {};
  }
};
struct WithKVs : ISendKVs {
  Journal* journal = nullptr;
  foundation::Status SendKVs(std::string_view topic, std::span<const std::any> values) override {
    // A list that does not hold exactly one value is recorded as "?", which then fails the payload
    // comparison instead of passing unnoticed. This interface carries no sender or tag, so both
    // stay empty.
    journal->Add({"K", std::string(topic), values.size() == 1 ? DataText(values[0]) : "?", {}, {}});
    return {};
  }
};
struct WithHub : runtime::IGetSubscriber {
  // A centre separate from the target itself. A target with both H and S therefore has two
  // centres, each with its own probe, and the recorded letter tells which one was used.
  std::shared_ptr<runtime::SubscribeCenter> own = runtime::NewSubscribeCenter();
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override { return own; }
};
// The target itself is a hub.
struct AsHub : runtime::SubscribeCenter {};

// The four None types differ by number because a class may not name the same direct base twice.
template <class Entry, class Hub, class Self, class KVs>
class Target : public Entry, public Hub, public KVs, public Self {
 public:
  explicit Target(Journal* j) {
    // The journal member is named through its base because WithEntry and WithKVs both have one,
    // and the plain name would be ambiguous. The constexpr test drops the line for the empty
    // mixins, which have no such member.
    if constexpr (std::is_same_v<Entry, WithEntry>) Entry::journal = j;
    if constexpr (std::is_same_v<KVs, WithKVs>) KVs::journal = j;
    if constexpr (std::is_same_v<Hub, WithHub>) {
      Hub::own->SubscribeChannel("t", std::string("probe"), RecordAs(j, "H"));
    }
    if constexpr (std::is_same_v<Self, AsHub>) {
      Self::SubscribeChannel("t", std::string("probe"), RecordAs(j, "S"));
    }
  }
};

// Targets that are not hubs need an Object base of their own.
template <class Entry, class Hub, class KVs>
class PlainTarget : public runtime::Object, public Target<Entry, Hub, NoSelf, KVs> {
 public:
  using Target<Entry, Hub, NoSelf, KVs>::Target;
};

// Adds no Object base: the conversion to ObjectPtr in MakeTarget goes through the hub that AsHub
// brings.
template <class Entry, class Hub, class KVs>
class HubTarget : public Target<Entry, Hub, AsHub, KVs> {
 public:
  using Target<Entry, Hub, AsHub, KVs>::Target;
};

// Larger combinations are tested first, since a target offering H and K would also satisfy the
// test for K alone. When S is offered, D is built only together with K, so a new table row with D
// and S but no K needs its own branch here.
runtime::ObjectPtr MakeTarget(const std::string& offers, Journal* j) {
  const bool d = offers.find('D') != std::string::npos;
  const bool h = offers.find('H') != std::string::npos;
  const bool s = offers.find('S') != std::string::npos;
  const bool k = offers.find('K') != std::string::npos;
  // clang-format off
  if (s) {
    if (d && h && k) return std::make_shared<HubTarget<WithEntry, WithHub, WithKVs>>(j);
    if (d && k)      return std::make_shared<HubTarget<WithEntry, NoHub, WithKVs>>(j);
    if (h && k)      return std::make_shared<HubTarget<NoEntry, WithHub, WithKVs>>(j);
    if (k)           return std::make_shared<HubTarget<NoEntry, NoHub, WithKVs>>(j);
    if (h)           return std::make_shared<HubTarget<NoEntry, WithHub, NoKVs>>(j);
    return std::make_shared<HubTarget<NoEntry, NoHub, NoKVs>>(j);
  }
  if (d && h && k) return std::make_shared<PlainTarget<WithEntry, WithHub, WithKVs>>(j);
  if (d && k)      return std::make_shared<PlainTarget<WithEntry, NoHub, WithKVs>>(j);
  if (d && h)      return std::make_shared<PlainTarget<WithEntry, WithHub, NoKVs>>(j);
  if (h && k)      return std::make_shared<PlainTarget<NoEntry, WithHub, WithKVs>>(j);
  if (d)           return std::make_shared<PlainTarget<WithEntry, NoHub, NoKVs>>(j);
  if (h)           return std::make_shared<PlainTarget<NoEntry, WithHub, NoKVs>>(j);
  if (k)           return std::make_shared<PlainTarget<NoEntry, NoHub, WithKVs>>(j);
  return std::make_shared<PlainTarget<NoEntry, NoHub, NoKVs>>(j);
  // clang-format on
}

// The way each operation takes for what the target offers ("" none).
TEST(DeliveryOrder, Matrix) {
  struct Case {
    const char* offers;
    const char* link_block;  // InnerEx::OutputBufferEx
    const char* link_value;  // InnerEx::DispatchData
    const char* status_tag;  // InnerOutput::OutputBufferTag
    const char* bare;        // InnerPlug::DispatchData
  };
  // Read down the columns, the rows fix an order of preference. A link block tries D, H, S, K; a
  // link value tries D, K, H, S; a tagged block tries H, S, K and never D; a bare reference tries
  // D, then K, and no hub. For example, "HSK" gives H for a block but K for a value.
  const Case kCases[] = {
      {"DHSK", "D", "D", "H", "D"}, {"DK", "D", "D", "K", "D"},  {"DH", "D", "D", "H", "D"},
      {"D", "D", "D", "", "D"},     {"HSK", "H", "K", "H", "K"}, {"HK", "H", "K", "H", "K"},
      {"SK", "S", "K", "S", "K"},   {"HS", "H", "H", "H", ""},   {"H", "H", "H", "H", ""},
      {"S", "S", "S", "S", ""},     {"K", "K", "K", "K", "K"},   {"", "", "", "", ""},
  };
  WrittenLines quiet;
  Journal journal;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("offers ") + c.offers);
    runtime::ObjectPtr target = MakeTarget(c.offers, &journal);
    // Joins the letters of all arrivals, so a double delivery shows up as two letters and fails,
    // while "" means nothing arrived. It also empties the journal for the next send.
    const auto took = [&journal] {
      auto all = journal.Take();
      std::string ways;
      for (const auto& a : all) {
        EXPECT_EQ(a.topic, "t");
        EXPECT_EQ(a.data, "blk");
        ways += a.way;
      }
      return ways;
    };

    InnerEx link;
    link.SetPlug(target);
    (void)link.ReloadConf(foundation::NewSVFromBuf(R"({"topic":"t"})").value());
    link.OutputBufferEx(Block("blk"), {}, {});
    EXPECT_EQ(took(), c.link_block) << "link block";
    link.DispatchData("t", {}, std::any(Block("blk")), {});
    EXPECT_EQ(took(), c.link_value) << "link value";

    InnerOutput status;
    status.SetPlug(target);
    (void)status.ReloadConf(foundation::NewSVFromBuf(R"({"topic":"t"})").value(), {}, {}, {});
    status.OutputBufferTag(Block("blk"), std::any(std::string("tg")));
    EXPECT_EQ(took(), c.status_tag) << "status tagged block";

    InnerPlug bare;
    bare.ConfigInnerPlug(target);
    // The bare reference is given no configuration, so the topic comes from the call alone.
    bare.DispatchData("t", {}, std::any(Block("blk")), {});
    EXPECT_EQ(took(), c.bare) << "bare reference";
  }
}

// The link is configured with an id that no plug-in has yet and is never configured again. The
// later block must still arrive, so a failed lookup may not be remembered as final.
TEST(DeliveryOrder, BlockBeforeTargetExistsIsDroppedThenArrives) {
  WrittenLines log;
  InnerEx link;
  (void)link.ReloadConf(foundation::NewSVFromBuf(R"({"id":"late1","topic":"UZ-RAW"})").value());
  link.OutputBufferEx(Block("early"), {}, {});
  // The drop is silent: a target that does not exist yet causes no log line, unlike one that
  // exists but offers no way in.
  EXPECT_TRUE(log.Records().empty());

  const test_support::LoadedPlugs plugs(R"([{"id":"late1","type":"test.sink"}])");
  ASSERT_EQ(plugs.Count(), 1);
  link.OutputBufferEx(Block("first"), {}, {});

  auto sink = std::dynamic_pointer_cast<testing::Sink>(FindPluginByID("late1"));
  ASSERT_NE(sink, nullptr);
  const auto taken = sink->TakenList();
  // Exactly one block, the second: the early one was dropped, not queued for later.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].topic, "UZ-RAW");
  EXPECT_EQ(DataText(taken[0].data), "first");
  EXPECT_FALSE(taken[0].sender.has_value());
  EXPECT_FALSE(taken[0].tag.has_value());
}

TEST(DeliveryOrder, TargetWithoutAWayWarnsOncePerSend) {
  WrittenLines log;
  Journal journal;
  InnerEx link;
  link.SetTypeStr("owner-x");
  auto target = MakeTarget("", &journal);
  link.SetPlug(target);
  (void)link.ReloadConf(foundation::NewSVFromBuf(R"({"id":"","topic":"t"})").value());
  link.OutputBufferEx(Block("a"), {}, {});
  link.OutputBufferEx(Block("b"), {}, {});
  link.OutputBufferTag(Block("c"), {});  // this one stays quiet
  const auto lines = log.Records();
  // Three sends but two lines: the warning is repeated for each plain block, and the tagged one
  // adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, "owner-x");
  EXPECT_EQ(lines[0].level, runtime::kLevelWarn);
  EXPECT_EQ(lines[0].text, "插件[]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter");
}

// Same expectation as the "HS" row of the matrix, with the log checked as well: both hubs have a
// probe on this topic, yet neither is reached, and one warning is written.
TEST(DeliveryOrder, BareReferenceNeverUsesAHub) {
  WrittenLines log;
  Journal journal;
  InnerPlug bare;
  auto target = MakeTarget("HS", &journal);
  bare.ConfigInnerPlug(target);
  bare.DispatchData("t", {}, std::any(Block("x")), {});
  EXPECT_TRUE(journal.Take().empty());
  EXPECT_EQ(log.Count("发送插件不支持ISendKVs"), 1);
}

}  // namespace
}  // namespace plugin
