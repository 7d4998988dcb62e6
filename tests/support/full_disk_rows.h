#pragma once
// Blocks sent to a raw recording (a recorder plug-in, a filew:// channel) through a write
// buffer until a file-size limit, standing in for a full disk, stops them: the file keeps whole
// blocks only, and the rest is counted as not written. The last block of each row meets the
// limit; once there is room again recording goes on after the last whole block.
#include <sys/resource.h>

#include <string>
#include <vector>

namespace test_support {

struct FullDiskRow {
  const char* name;
  int cache;                        // write buffer, bytes
  std::vector<std::string> blocks;  // sent in order
  rlim_t limit;                     // file-size limit while they are sent
  std::string want;                 // the file afterwards
  int not_written;                  // bytes counted as lost
};

inline const std::vector<FullDiskRow>& FullDiskRows() {
  static const std::vector<FullDiskRow> rows = {
      {"a block larger than the buffer", 8, {"0123456789AB"}, 10, "", 12},
      {"a buffer of blocks", 8, {"abcd", "efgh", "ijkl"}, 6, "abcd", 8},
      {"after whole blocks on disk", 4, {"abcd", "ef", "gh", "ijklmn"}, 7, "abcdef", 8},
  };
  return rows;
}

}  // namespace test_support
