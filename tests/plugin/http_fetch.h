/*
 * Fetch runs one libcurl transfer to its end, while two callbacks fill the Reply that curl passes
 * back to them as their user pointer. Post adds a content type and goes through Fetch. A failed
 * transfer throws, but an HTTP error status is returned like any other reply.
 */
#pragma once
// A blocking HTTP request over loopback for the control-service tests: status, headers and
// body as received, nothing interpreted.
#include <curl/curl.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace plugin::testing {

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Curl may deliver a body in several pieces, so each is appended. Returning any other count than
// the one received would abort the transfer.
inline std::size_t OnReplyBody(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(p, size * n);
  return size * n;
}

// Called once per header line. The status line and the closing blank line have no colon and are
// skipped; a header sent twice keeps its last value.
inline std::size_t OnReplyHeader(char* p, std::size_t size, std::size_t n, void* user) {
  std::string line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast matters because tolower is undefined for a negative char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * n;
}

// GET, or POST when a body is given (with the given header lines, Content-Type among them).
inline Reply Fetch(const std::string& url, const std::vector<std::string>& headers = {},
                   const std::string* post_body = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnReplyBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnReplyHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Keeps curl from resolving "/../" in the path, so the server sees it as written.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (post_body != nullptr) {
    // Curl keeps only the pointer, so the body must live until the transfer ends. The size is
    // given because the body may hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  // Thrown last, after the list and the handle are freed, so a failure leaks neither.
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  return r;
}

inline Reply Post(const std::string& url, const std::string& body,
                  const std::string& content_type = "application/json",
                  std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: " + content_type);
  return Fetch(url, headers, &body);
}

}  // namespace plugin::testing
