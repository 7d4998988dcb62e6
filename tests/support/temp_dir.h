#pragma once
// A folder of its own for a test under the system's temporary folder, removed with everything
// in it. Named from a tag, the process id and a counter, so tests running side by side, in one
// process or in several, never share one.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test")
      : path_(std::filesystem::temp_directory_path() /
              (std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(Next()))) {
    std::filesystem::remove_all(path_);  // left by an earlier process of the same id
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // A forked child that exits normally must not take its parent's folder with it.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  static unsigned Next() {
    static std::atomic<unsigned> n{0};
    return ++n;
  }
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

// The test process's own folder, made on first use and removed when the process ends: for
// helpers that hand out paths used beyond one scope.
inline const TempDir& ProcessTempDir() {
  static const TempDir dir("nru-tests");
  return dir;
}

// An empty folder `name` in the process's own folder, whatever it held before.
inline std::filesystem::path FreshDir(std::string_view name) {
  const std::filesystem::path d = ProcessTempDir().path() / std::string(name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace test_support
