#pragma once
// Test helpers for the gateway: a local HTTP stand-in for the authentication and report
// services (one fixed reply, the bodies it was sent are kept) and a keeper of the records a hub
// topic gets.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../ntrip/ntrip_peer.h"
#include "foundation/super_value.h"
#include "runtime/hub.h"
#include "support/eventually.h"

namespace gateway::testing {

using ntrip::testing::Sock;
using test_support::Eventually;

// The stand-in answering every request with one JSON body.
class HttpStandIn : public ntrip::testing::HttpStandIn {
 public:
  explicit HttpStandIn(std::string_view body) : ntrip::testing::HttpStandIn(Json(body)) {}
};

// Keeps every record published on one hub topic, as JSON text in arrival order. The callback
// shares the kept records, so a delivery that comes after the test ended touches nothing gone.
class Records {
 public:
  runtime::SubscribeCbFunc Callback() {
    return [st = st_](const std::any&, const std::string&, const std::any&, const std::any& data,
                      const std::any&, bool&) {
      if (const auto* v = std::any_cast<foundation::SuperValue>(&data)) {
        std::lock_guard lk(st->mu);
        st->got.push_back(v->AsJSONBytes(true));
      }
      return true;
    };
  }
  // The records that have the member.
  std::vector<foundation::SuperValue> With(std::string_view key) const {
    std::vector<foundation::SuperValue> out;
    for (const auto& t : Texts()) {
      auto v = foundation::NewSVFromBuf(t);
      if (v && v->Exists(key)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lk(st_->mu);
    return st_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace gateway::testing
