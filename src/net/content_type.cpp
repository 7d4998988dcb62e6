/*
 * Picks a content type from a file extension or from the first bytes of a body. TypeByExtension
 * asks the built-in list first, then a table read from the host's mime.types files, and gives
 * empty text when both miss. DetectContentType runs its tests in a fixed order, from HTML tags
 * through masked and exact signatures to byte order marks, and ends with a scan for binary bytes;
 * the first test that fits decides.
 */
#include "net/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace net {
namespace {

// The built-in table wins over the machine's mime.types, so replies do not change with the
// host's configuration for the common web types.
constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower takes an int that must be an unsigned char value or EOF, so a negative char has
  // to be converted first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the files at the first call and keeps the result for the life of the process; a static
// local is initialised once even when threads arrive together. The table is never freed, so the
// reference stays valid during shutdown. emplace leaves an existing entry alone: the first line
// naming an extension wins, and /etc/mime.types wins over the Apache file. A file that cannot be
// opened adds nothing.
const std::unordered_map<std::string, std::string>& SystemTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types"}) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The type comes first and its extensions follow: "text/html html htm" adds ".html" and
        // ".htm". A type without extensions adds no entry.
        std::istringstream fields(line);
        std::string type, ext;
        fields >> type;
        while (fields >> ext) t->emplace("." + Lower(ext), type);
      }
    }
    return t;
  }();
  return *table;
}

bool IsWs(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML signature: optional leading white space, then the tag compared case-insensitively,
// then a blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
  // i never passes data.size(), so the subtraction cannot wrap. The one extra byte is the
  // terminator read after the loop.
  if (data.size() - i < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    char c = data[i + k];
    if (sig[k] >= 'A' && sig[k] <= 'Z') c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != sig[k]) return false;
  }
  // Keeps a short tag from matching a longer one: "<b>" fits "<B", while "<body>" fails there and
  // is left to the "<BODY" entry.
  return IsTagTerminator(static_cast<unsigned char>(data[i + sig.size()]));
}

// A signature in which some bytes may vary. mask must be as long as pattern, because MaskedMatch
// indexes both with the same position, and a zero mask byte needs a zero in pattern, or the row
// could never match.
struct Masked {
  std::string_view mask, pattern, type;
  bool skip_ws;
};

bool MaskedMatch(std::string_view data, const Masked& m) {
  std::size_t i = 0;
  if (m.skip_ws) {
    while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < m.pattern.size()) return false;
  for (std::size_t k = 0; k < m.pattern.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k])) !=
        static_cast<unsigned char>(m.pattern[k])) {
      return false;
    }
  }
  return true;
}

// substr clamps to the end, so data shorter than p compares unequal without a length check.
bool Prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  const std::string key = Lower(ext);
  for (const auto& [e, t] : kBuiltinTypes) {
    if (e == key) return std::string(t);
  }
  // The host's files are first read when an extension misses the built-in list.
  const auto& sys = SystemTypes();
  if (auto it = sys.find(key); it != sys.end()) return it->second;
  return {};
}

std::string DetectContentType(std::string_view data) {
  // An empty body matches no signature and has no binary byte, so it ends as plain UTF-8 text.
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (HtmlSig(data, tag)) return "text/html; charset=utf-8";
  }
  // The explicit lengths keep zero bytes in the views; converting a bare literal would stop at the
  // first one. The literal is split before "AVI " because a hex escape takes every hex digit after
  // it and would swallow the A.
  static const Masked kMasked[] = {
      {std::string_view("\xFF\xFF\xFF\xFF\xFF", 5), "<?xml", "text/xml; charset=utf-8", true},
      {std::string_view("\xFF\xFF\xFF\xFF\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 12),
       std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 12), "image/webp", false},
      {std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
       std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), "audio/wave", false},
      {std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
       std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12), "video/avi", false},
  };
  for (const auto& m : kMasked) {
    if (MaskedMatch(data, m)) return std::string(m.type);
  }
  using namespace std::string_view_literals;
  // The sv suffix counts zero bytes. Without it a signature starting with \x00 would become an
  // empty view, which is a prefix of any data.
  static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"BM"sv, "image/bmp"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"ID3"sv, "audio/mpeg"sv},
  };
  for (const auto& [sig, type] : kExact) {
    if (Prefix(data, sig)) return std::string(type);
  }
  // UTF-16 and UTF-8 byte order marks, then plain text when no byte is binary.
  if (Prefix(data, "\xFE\xFF") || Prefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16";
  if (Prefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text. UTF-16 has
  // to be recognised by its mark before this loop, since its zero bytes would make it binary.
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace net
