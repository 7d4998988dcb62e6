// Static-file serving throughput. Two modes:
//   http_static_bench                      Google Benchmark: keep-alive GETs of a 1 kB file
//   http_static_bench --serve DIR PORT     serve DIR on 127.0.0.1:PORT until killed (for wrk)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "net/file_server.h"
#include "net/http_server.h"
#include "net/io_runner.h"

namespace {

// Returning size * n tells libcurl that the whole chunk was taken; another count would end the
// transfer with a write error.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_StaticFile(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps runs going at the same time from sharing this folder, which each deletes
  // at its end.
  const fs::path dir = fs::temp_directory_path() / ("static-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "small.txt") << std::string(1024, 'a');
  // Declared before the server that uses its io context, so it is destroyed after it.
  net::IoRunner io(2);
  net::FileHandler h;
  h.Root = dir.string();
  net::HttpServerOptions opts;
  opts.handler = h.AsHandler();
  net::HttpServer server(io.io(), opts);
  // Port 0 lets the kernel pick a free port, which server.Port() then gives for the URL.
  if (!server.Start("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/small.txt";
  // One handle serves every iteration, so libcurl can reuse its connection and the loop need not
  // time a connect per request.
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(c);
  // One item is one request, so items per second reads as requests per second.
  state.SetItemsProcessed(state.iterations());
  server.Stop();
  fs::remove_all(dir);
}
// Wall time, since CPU time of the benchmark's own thread would leave out waiting for the server.
BENCHMARK(BM_StaticFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Tested before benchmark::Initialize, so the library never parses the serve mode's arguments.
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
    net::IoRunner io(4);
    net::FileHandler h;
    h.Root = argv[2];
    net::HttpServerOptions opts;
    opts.handler = h.AsHandler();
    net::HttpServer server(io.io(), opts);
    if (auto st = server.Start(std::string("127.0.0.1:") + argv[3]); !st) {
      std::cerr << st.error().text << "\n";
      return 1;
    }
    // std::endl flushes, so a script reading this through a pipe sees the line while the server
    // runs.
    std::cout << "serving " << argv[2] << " on port " << server.Port() << std::endl;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
