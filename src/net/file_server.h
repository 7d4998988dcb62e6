#pragma once
// FileHandler serves the files and folders below a root folder: byte ranges, conditional
// requests, "index.html", and folder listings as an HTML page or as JSON. Names never leave
// the root folder, also not through symbolic links. The handler keeps no per-request state
// and may serve any number of requests at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/http_server.h"

namespace net {

class FileHandler {
 public:
  int listtype = 0;        // folder listings: 0 an HTML page, anything else JSON
  bool ListFiles = false;  // may a folder without "index.html" be listed
  std::optional<std::string> Root;  // the served folder; absent serves nothing
  // Runs before serving; false ends the request there (the hook answered, or nothing is sent).
  std::function<bool(HttpResponseWriter&, HttpRequest&)> OnAcceptRequest;

  void ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const;
  // A handler value that serves through this (copied) configuration.
  HttpHandler AsHandler() const;
};

// "%.2f TB " ... "%.2f KB " for the first quotient above 1 of 1024^4 ... 1024, else "%d B".
std::string HumanFilesize(std::int64_t size);

}  // namespace net
