#pragma once
// The plug-ins of a list, loaded for one test and released when it ends, so a repeated run
// finds none of them with what the last run left in them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/super_value.h"
#include "plugin/plug_loader.h"

namespace test_support {

// Plug-ins a test makes by other ways (a list it expects to fail, a command it sends), released
// when it ends.
class ReleasedAtEnd {
 public:
  ReleasedAtEnd() = default;
  explicit ReleasedAtEnd(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  ~ReleasedAtEnd() {
    for (const auto& id : ids_) {
      (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"NONE"}])");
    }
  }
  ReleasedAtEnd(const ReleasedAtEnd&) = delete;
  ReleasedAtEnd& operator=(const ReleasedAtEnd&) = delete;

  void Add(std::string id) { ids_.push_back(std::move(id)); }

 private:
  std::vector<std::string> ids_;
};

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
      released_.Add(entries->ValueByIndex(i).StringByName("id", ""));
    }
  }
  LoadedPlugs(const LoadedPlugs&) = delete;
  LoadedPlugs& operator=(const LoadedPlugs&) = delete;

  // How many the list loaded.
  int Count() const { return count_; }
  // A plug-in the test makes besides the list's, released with them.
  void Also(std::string id) { released_.Add(std::move(id)); }

 private:
  int count_ = 0;
  ReleasedAtEnd released_;
};

}  // namespace test_support
