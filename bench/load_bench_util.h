#pragma once
// What the loopback load benches share: the caster child's CPU and memory from /proc, and the
// send times of the uploads' blocks that rovers turn into latencies.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace loadbench {

// User plus system CPU seconds of a process so far.
inline double ProcCpuSecs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Fields after the name start at "state" (3rd): utime is the 14th, stime the 15th.
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status in kB.
inline long ProcStatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return 0;
}

// Send times of each mount point's blocks (ns on the steady clock), written before the block
// goes out, read by the rovers when its last byte came in.
struct Uploads {
  Uploads(int mounts, int blocks) : sent(static_cast<std::size_t>(mounts * blocks)), per(blocks) {
    for (auto& s : sent) s.store(0);
  }
  std::vector<std::atomic<std::int64_t>> sent;
  int per;
  std::atomic<std::int64_t>& At(int mount, int k) {
    return sent[static_cast<std::size_t>(mount * per + k)];
  }
};

}  // namespace loadbench
