#pragma once
// The plug-ins of a list, loaded for one test and released when it ends, so a repeated run
// finds none of them with what the last run left in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "plugin/plug_loader.h"

namespace test_support {

class LoadedPlugs {
 public:
  explicit LoadedPlugs(const std::string& list) {
    const auto r = plugin::ReloadPlugsJSONStr(list);
    EXPECT_TRUE(r.err) << r.err.error().text;
    count_ = r.count;
    const auto entries = foundation::NewSVFromBuf(list);
    EXPECT_TRUE(entries.has_value()) << list;
    if (!entries) return;
    for (int i = 0; i < entries->Count(); ++i) {
      ids_.push_back(entries->ValueByIndex(i).StringByName("id", ""));
    }
  }
  ~LoadedPlugs() {
    for (const auto& id : ids_) {
      (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"NONE"}])");
    }
  }
  LoadedPlugs(const LoadedPlugs&) = delete;
  LoadedPlugs& operator=(const LoadedPlugs&) = delete;

  // How many the list loaded.
  int Count() const { return count_; }

 private:
  int count_ = 0;
  std::vector<std::string> ids_;
};

}  // namespace test_support
