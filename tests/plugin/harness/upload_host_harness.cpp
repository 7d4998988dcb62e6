// A host of the upload plug-in that tests can end as a host ends: killed, or told to stop.
//   upload_host_harness serve ROOT SPOOL  serves the upload route "/up" with ROOT as its root on
//                                         a loopback port, forms over 64 KiB spooled in SPOOL,
//                                         and prints "port N" once it serves.
//   upload_host_harness hold ROOT NAME    starts an upload's file NAME in ROOT the way the
//                                         plug-in does, prints "holding" and never ends it.
// Either then waits until it is ended.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/output_guard.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/serve_mux.h"
#include "plugin/http_upload_plugin.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1], root = argv[2], third = argv[3];
  if (mode == "hold") {
    auto file = foundation::PartialFile::Create(root + "/" + third, 0666);
    if (!file || ::write(file->fd(), "half", 4) != 4) return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode != "serve") return 2;
  net::IoRunner io(2);
  net::HttpServerOptions o;
  o.spool_dir = third;
  o.max_memory_body_bytes = 64 * 1024;
  (void)net::DefaultProjHttpServeMux();
  net::HttpServer server(io.io(), o);
  if (!server.Start("127.0.0.1:0")) return 1;
  auto plug = std::make_shared<plugin::NetHttpUploadPlg>();
  const std::string conf = R"({"pattern":"/up","root":")" + root + R"(/"})";
  if (!plug->ReloadConf(*foundation::NewSVFromBuf(conf))) return 1;
  std::printf("port %d\n", static_cast<int>(server.Port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
