#pragma once
// The NTRIP 1.0 texts of the caster side: the byte-wise request parser (NtripRequest), the
// caster replies, the two connect strings, and the masking of credentials in request bytes.
// Pure functions and one plain record: no I/O, no tasks. A parser belongs to one connection
// and is used from one task at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace ntrip {

// The accept reply of a caster to a server or a client.
inline constexpr std::string_view kIcyOk = "ICY 200 OK\r\n\r\n";

// A caster's answer to a source's upload request, judged on its first line: 1 admitted
// ("ICY 200 OK", a bare "OK" or an HTTP 200 status line, the code ending at a space or at the
// line's end), -1 refused, 0 the first line is not complete yet. The line is complete at its
// line end, at kSourceReplyMax bytes, or when `ended` says the uploader waited long enough for
// its end (kSourceReplyWait after the answer's first byte: SourceReplyWait). Once complete the
// line (trimmed, at most kSourceReplyMax bytes) is put in first_line. Every uploader judges by
// this one rule.
inline constexpr std::size_t kSourceReplyMax = 512;
inline constexpr std::chrono::milliseconds kSourceReplyWait{1000};
int JudgeSourceReply(std::string_view reply, std::string* first_line, bool ended = false);

class NtripRequest {
 public:
  // Everything held at once (header and the body since the last sentence) fits in this.
  static constexpr std::size_t kBufferSize = 512;
  enum RequestType : std::uint8_t { kTypeNone = 0, kTypeServer = 1, kTypeClient = 2 };
  // InputBuffer results.
  static constexpr int kRefused = -1, kNeedMore = 0, kHeaderDone = 1, kSentenceDone = 2;

  explicit NtripRequest(std::size_t buffer_size = kBufferSize) : buffer_(buffer_size) {}

  // Feeds one byte: -1 refused (buffer full, or not a "SOURCE"/"GET" request), 0 more bytes
  // needed, 1 header complete, 2 an NMEA sentence behind the header is complete.
  int InputBuffer(std::uint8_t b);
  // Decodes the header: 0 not decodable, 1 server request, 2 client request.
  int DecodeHeader();
  int DecodeNtripServerHeader(std::span<const std::string_view> fields);
  int DecodeNtripClientHeader(std::string_view header);
  struct Credential {
    std::string user;
    std::string pass;
  };
  // AuthStr as standard Base64 split at its first ":"; empty AuthStr: empty user, no error.
  foundation::Result<Credential> DecodeNtripClientAuthInfo() const;

  bool NeedMore() const;
  // Back to the start; Type, AuthStr and MountPoint stay until the next decode.
  void CleanUp();
  int GetSize() const { return static_cast<int>(size_); }
  int HeadSize() const { return static_cast<int>(headsize_); }
  std::uint8_t GetRequestType() const { return Type; }
  std::string ToString() const;
  std::string GetHeaderString() const;
  // After a result 2: the completed sentence.
  std::string GetBodyString() const;
  // The bytes held, as they are in the buffer.
  std::string_view Held() const {
    return {reinterpret_cast<const char*>(buffer_.data()), size_};
  }

  std::uint8_t Type = kTypeNone;
  std::string AuthStr;
  std::string MountPoint;
  std::map<std::string, std::string> Headers;

 private:
  int TakeHeaderAtDollar(std::size_t k);

  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t size_ = 0;
  std::uint8_t decodestate_ = 0;
  std::size_t headsize_ = 0;
  std::size_t nmea_start_position_ = 0;
  std::uint8_t nmea_half_flag_ = 0;
};

// The source-table reply around a table body (whose lines carry their own CR LF).
std::string BuildSourceTableTextWithDate(std::string_view table, std::string_view server);
// The 401 reply: header lines only.
std::string BuildUnauthorized(std::string_view server);
// "yyyy/mm/dd hh:mm:ss" of the current local time, as the replies carry it.
std::string ReplyDateText();

// "ntripsvr://pass@host:port/mountpoint[/timeout]". The password ends at the first "@": a
// string whose address would then hold an "@" (or whose later piece holds the shape
// SplitPasswordAt finds) was split inside a password holding one, and is refused with a
// warning that shows it masked. Every reader of these strings (the upload plug-in, the
// "ntripsvr://" channel) reads them here.
struct NtripSvrConnConf {
  std::string Pass;
  std::string Addr;
  std::string MountPoint;
  int TimeOutSecs = -1;
};
std::optional<NtripSvrConnConf> ParseNtripSvrConnectString(std::string_view text);

// "[user[:pass]@]rest" split at the last "@" (a password may hold "@"), the credentials at their
// first ":" (a password may hold ":"); user and pass empty without "@". The one split of the
// credentials of client strings, "ntrip2svr://" strings and "user:pass@host:port" addresses.
struct UserPassAndRest {
  std::string user, pass, rest;
};
UserPassAndRest SplitUserPass(std::string_view text);

// "ntrip2svr://[user[:pass]@]host:port/mountpoint": the credentials split as SplitUserPass
// does, the rest at its first "/" (the mount point keeps any later "/"). None without that "/".
struct NtripSvr2ConnConf {
  std::string User, Pass, Addr, MountPoint;
};
std::optional<NtripSvr2ConnConf> ParseNtripSvr2ConnectString(std::string_view text);

// "ntripclt://[user[:pass]@]host:port/mountpoint[/nmea[/fourth]]"; six empty texts when the
// text has no "/", or when it is refused as SplitInsidePassword finds.
struct NtripCltConnParts {
  std::string user, pass, addr, mountpoint, nmea, fourth;
};
NtripCltConnParts ParseNtripClientConnectString(std::string_view text);

// Whether a client connect string (its scheme removed) is split at its first "/" inside its
// password, so that the address to dial would be a piece of the password ("u1:2024" of
// "u1:2024/rest@host:1/MP"), which no log line of the dialling client could tell from a
// host:port and so would show: a piece after the first holds the shape SplitPasswordAt finds.
// Such a string is logged masked with a warning, and every parser of these strings refuses it.
// An "@" no host:port follows ("/nmea/mail@example.com", a fourth part "rover@site") is none.
bool SplitInsidePassword(std::string_view text);
// Where a piece after the first "/" of a connect string holds the rest of a password split at
// a "/" of its own: the "@" that a "host:port" (digits for a port) follows. A piece beginning
// with "$" is an NMEA sentence and holds none. npos: none.
std::size_t SplitPasswordAt(std::string_view piece);

}  // namespace ntrip
