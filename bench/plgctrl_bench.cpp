// The control service's process status route, the page every monitoring poll asks for. Two
// modes:
//   plgctrl_bench                   Google Benchmark: keep-alive GETs of /plug/status
//   plgctrl_bench --serve PORT      a control service on 127.0.0.1:PORT until killed (for wrk)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/gofmt.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"

namespace {

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Loads a control service on the address and waits until it serves; its port, 0 on failure.
std::uint16_t StartService(const std::string& addr) {
  const auto r = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"bench-ctrl","type":"net.http.plgctrl","conf":{"caption":"bench","addr":%q}}])", addr));
  if (r.count != 1) return 0;
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("bench-ctrl"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ctrl->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ctrl->Port();
}

void BM_PlugStatus(benchmark::State& state) {
  static const std::uint16_t port = StartService("127.0.0.1:0");
  if (port == 0) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/plug/status";
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlugStatus)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const std::uint16_t port = StartService(std::string("127.0.0.1:") + argv[2]);
    if (port == 0) {
      std::cerr << "control service did not start\n";
      return 1;
    }
    std::cout << "control service on port " << port << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
