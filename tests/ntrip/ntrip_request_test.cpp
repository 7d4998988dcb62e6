#include "ntrip/ntrip_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/written_lines.h"

namespace ntrip {
namespace {

// Every byte's result, in order.
std::vector<int> Feed(NtripRequest& r, std::string_view bytes) {
  std::vector<int> out;
  for (char c : bytes) out.push_back(r.InputBuffer(static_cast<std::uint8_t>(c)));
  return out;
}

// Results of the whole feed: 0 everywhere except the listed byte indexes.
std::vector<int> Expect(std::size_t n, std::vector<std::pair<std::size_t, int>> at) {
  std::vector<int> out(n, 0);
  for (auto [i, v] : at) out[i] = v;
  return out;
}

const std::string kToken = "dXNlcjpwYXNz";  // user:pass

TEST(NtripRequest, ParsesByteByByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::size_t, int>> results;  // non-zero results by byte index
    int decode;                                        // DecodeHeader after a 1
    std::string mount;
    std::string auth;
    std::string body;  // GetBodyString after the last byte
  };
  const std::string client = "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP t\r\nAuthorization: Basic " +
                             kToken + "\r\n\r\n";
  const std::string line = "GET /MP HTTP/1.0\r\n";
  const std::string gga = "$GPGGA,1*4F";
  const std::vector<Case> cases = {
      {"client request", client, {{client.size() - 1, 1}}, 2, "RTCM32", kToken, ""},
      {"server request", "SOURCE pw /MP1\r\nSource-Agent: x\r\n\r\n", {{34, 1}}, 1, "MP1", "pw", ""},
      {"sentence right behind the request line", line + gga,
       {{line.size(), 1}, {line.size() + gga.size() - 1, 2}}, 2, "MP", "", gga},
      {"lower-case get passes the six-byte check only", "get /MP HTTP/1.0\r\n\r\n", {{19, 1}}, 0, "",
       "", ""},
      {"mount point holding SOURCE is a client", "GET /SOURCE1 HTTP/1.0\r\n\r\n", {{24, 1}}, 2,
       "SOURCE1", "", ""},
      {"source-table request", "GET / HTTP/1.0\r\n\r\n", {{17, 1}}, 2, "", "", ""},
      {"authorization without a blank", "GET /A HTTP/1.0\r\nAuthorization:abc\r\n\r\n", {{37, 1}}, 2,
       "A", "", ""},
      {"dollar as the first byte opens a headerless body", "$GP*12", {{5, 2}}, -1, "", "", "$GP*12"},
      {"request line without CR LF ends at the dollar", "GET /MP HTTP/1.0$X*00",
       {{16, 1}, {20, 2}}, 0, "", "", "$X*00"},
      // A "*xx" in the body before any "$" yields the body only, never the header.
      {"star without dollar after the blank line", "GET /M HTTP/1.0\r\nAuthorization: Basic " +
                                                       kToken + "\r\n\r\nab*12",
       {{53, 1}, {58, 2}}, 2, "M", kToken, "ab*12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtripRequest r;
    const auto got = Feed(r, c.bytes);
    EXPECT_EQ(got, Expect(c.bytes.size(), c.results));
    if (c.decode >= 0) {
      EXPECT_EQ(r.DecodeHeader(), c.decode);
      if (c.decode > 0) {
        EXPECT_EQ(r.GetRequestType(), c.decode);
        EXPECT_EQ(r.MountPoint, c.mount);
        EXPECT_EQ(r.AuthStr, c.auth);
      }
    }
    EXPECT_EQ(r.GetBodyString(), c.body);
  }
}

TEST(NtripRequest, HeaderLinesAndCredential) {
  NtripRequest r;
  const std::string req = "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP t\r\nX-Dup: 1\r\nx-dup : 2\r\n"
                          "Authorization: Basic " + kToken + "\r\n\r\n";
  Feed(r, req);
  ASSERT_EQ(r.DecodeHeader(), 2);
  EXPECT_EQ(r.Headers.at("user-agent"), "NTRIP t");
  EXPECT_EQ(r.Headers.at("x-dup"), "2");
  EXPECT_EQ(r.Headers.at("authorization"), "Basic " + kToken);
  auto cred = r.DecodeNtripClientAuthInfo();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->user, "user");
  EXPECT_EQ(cred->pass, "pass");
  EXPECT_EQ(r.GetHeaderString(), req);

  r.AuthStr = "!!";
  EXPECT_FALSE(r.DecodeNtripClientAuthInfo());
  r.AuthStr = "";
  EXPECT_EQ(r.DecodeNtripClientAuthInfo()->user, "");
}

TEST(NtripRequest, RefusesNonRequestsAndOverlongInput) {
  NtripRequest r;
  EXPECT_EQ(Feed(r, "POST /"), Expect(6, {{5, -1}}));

  NtripRequest big;
  std::string line = "GET /" + std::string(600, 'a');
  const auto got = Feed(big, line);
  EXPECT_EQ(got[511], 0);
  EXPECT_EQ(got[512], -1);
  EXPECT_EQ(big.GetSize(), 512);
}

TEST(NtripRequest, SentencesFollowEachOtherInTheBodyArea) {
  NtripRequest r;
  const std::string head = "GET /MP HTTP/1.0\r\n\r\n";
  Feed(r, head);
  EXPECT_FALSE(r.NeedMore());
  EXPECT_EQ(Feed(r, "$A*11").back(), 2);
  EXPECT_EQ(r.GetBodyString(), "$A*11");
  EXPECT_EQ(Feed(r, "\r\n$BB"), Expect(5, {}));
  EXPECT_TRUE(r.NeedMore());
  EXPECT_EQ(Feed(r, "*22").back(), 2);
  EXPECT_EQ(r.GetBodyString(), "$BB*22");
  // The header stays while the body area is reused, so a long stream of sentences never fills
  // the buffer.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Feed(r, "$GPGGA*00").back(), 2);
  EXPECT_EQ(r.GetHeaderString(), head);
  r.CleanUp();
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_EQ(Feed(r, "SOURCE"), Expect(6, {}));
}

TEST(NtripReplies, Texts) {
  const std::string table = BuildSourceTableTextWithDate("", "srv");
  EXPECT_TRUE(table.starts_with("SOURCETABLE 200 OK\r\nServer: srv\r\nDate: "));
  EXPECT_NE(table.find(" \r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\nENDSOURCETABLE"),
            std::string::npos);
  EXPECT_TRUE(table.ends_with("\r\n\r\nENDSOURCETABLE"));
  const std::string body = "STR;A;\r\n";
  EXPECT_TRUE(BuildSourceTableTextWithDate(body, "s").ends_with("Content-Length: 8\r\nConnection: "
                                                                "close\r\n\r\n" + body +
                                                                "ENDSOURCETABLE"));
  const std::string u = BuildUnauthorized("srv");
  EXPECT_TRUE(u.starts_with("HTTP/1.0 401 Unauthorized\r\nServer: srv\r\nDate: "));
  EXPECT_TRUE(u.ends_with(" \r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(u.find("Content-Length"), std::string::npos);
  const std::string date = ReplyDateText();
  ASSERT_EQ(date.size(), 19u);
  EXPECT_EQ(date[4], '/');
  EXPECT_EQ(date[7], '/');
  EXPECT_EQ(kIcyOk, "ICY 200 OK\r\n\r\n");
}

// A caster's answer to an upload: its first line decides once it has ended, or once the
// uploader stopped waiting for its end; the code must end at a space or at the line's end.
TEST(SourceReply, FirstLineDecides) {
  struct Case {
    std::string reply;
    bool ended;  // the uploader's wait for the line end is over
    int verdict;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ICY 200 OK\r\n\r\n", false, 1, "ICY 200 OK"},
      {"ICY 200 OK", false, 0, ""},
      {"ICY 200 OK", true, 1, "ICY 200 OK"},
      {"ICY 200 OK extra\r\n", false, 1, "ICY 200 OK extra"},
      {"ICY 200 OKAY\r\n", false, -1, "ICY 200 OKAY"},
      {"ICY 200 OKAY", true, -1, "ICY 200 OKAY"},
      {"ICY 2000 OK\r\n", false, -1, "ICY 2000 OK"},
      {"ICY 200\r\n", false, -1, "ICY 200"},
      {"OK\r\n", false, 1, "OK"},
      {"OKAY\r\n", false, -1, "OKAY"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 1, "HTTP/1.1 200 OK"},
      {"HTTP/1.0 200\r\n", false, 1, "HTTP/1.0 200"},
      {"HTTP/1.1 200", true, 1, "HTTP/1.1 200"},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, -1, "HTTP/1.1 2000 OK"},
      {"HTTP/1.1 2000", true, -1, "HTTP/1.1 2000"},
      {"HTTP/1.1 20", false, 0, ""},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", false, -1, "HTTP/1.1 401 Unauthorized"},
      {"XHTTP/1.1 200 OK\r\n", false, -1, "XHTTP/1.1 200 OK"},
      {std::string(kSourceReplyMax, 'x'), false, -1, std::string(kSourceReplyMax, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40) + (c.ended ? " (ended)" : ""));
    std::string line;
    EXPECT_EQ(JudgeSourceReply(c.reply, &line, c.ended), c.verdict);
    EXPECT_EQ(line, c.line);
  }
}

TEST(NtripConnectStrings, Server) {
  struct Case {
    std::string text;
    bool ok;
    std::string pass, addr, mount;
    int timeout;
  };
  const std::vector<Case> cases = {
      {"ntripsvr://pw@10.0.0.1:2101/MP/45", true, "pw", "10.0.0.1:2101", "MP", 45},
      {"ntripsvr://pw@10.0.0.1:2101/MP/x", true, "pw", "10.0.0.1:2101", "MP", -1},
      {"ntripsvr://pw@h:1/MP/ -7\r\n/more", true, "pw", "h:1", "MP", -7},
      // The password ends at the first "@": one holding "@" would leave its rest as the
      // address to dial, so the string is refused; one holding "/" or ":" is read whole.
      {"ntripsvr://p@w@h:1/MP", false, "", "", "", 0},
      {"ntripsvr://pa@Sr1a@127.0.0.1:18692/MP", false, "", "", "", 0},
      {"ntripsvr://p/a:s s@h:1/MP", true, "p/a:s s", "h:1", "MP", -1},
      {"@h:1/MP", true, "", "h:1", "MP", -1},
      {"ntripsvr://pw@h:1/MP/99999999999", true, "pw", "h:1", "MP", -1},
      {"ntripsvr://h:1/MP", false, "", "", "", 0},
      {"ntripsvr://pw@h:1", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseNtripSvrConnectString(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Pass, c.pass);
    EXPECT_EQ(got->Addr, c.addr);
    EXPECT_EQ(got->MountPoint, c.mount);
    EXPECT_EQ(got->TimeOutSecs, c.timeout);
  }
}

TEST(NtripConnectStrings, Client) {
  struct Case {
    std::string text;
    NtripCltConnParts want;
  };
  const std::vector<Case> cases = {
      {"ntripclt://u:p:x@y@h:2101/MP", {"u", "p:x@y", "h:2101", "MP", "", ""}},
      {"ntripclt://u@h:1/MP/$GPGGA,1/a%20b+c/d", {"u", "", "h:1", "MP", "$GPGGA,1", "a b c/d"}},
      {"ntripclt://h:1/MP/nmea/%zz", {"", "", "h:1", "MP", "nmea", ""}},
      {"h:1/MP", {"", "", "h:1", "MP", "", ""}},
      {"ntripclt://u:p@h:1", {}},
      // A password holding "/" would leave its front to be dialled and shown: refused.
      {"ntripclt://u1:7319/rest@h:1/MP", {}},
      {"ntripclt://u1:pa/ss@h:1/MP", {}},
      {"u:p@q/r@h:1/MP", {}},
      {"ntripclt://u1:PA/SS@h:9/MP", {}},
      // An "@" after the first "/" that no host:port follows is no split password: a mail
      // address as the NMEA text, a fourth part naming a rover, a mount point with "@".
      {"ntripclt://h:2101/MP/nmea/mail@example.com/x",
       {"", "", "h:2101", "MP", "nmea", "mail@example.com/x"}},
      {"ntripclt://u:p@h:1/MP/$GPGGA,1/rover@site/1.0",
       {"u", "p", "h:1", "MP", "$GPGGA,1", "rover@site/1.0"}},
      {"ntripclt://h:1/M@x", {"", "", "h:1", "M@x", "", ""}},
      {"ntripclt://h:1/MP/$GPGGA,a@h:1", {"", "", "h:1", "MP", "$GPGGA,a@h:1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseNtripClientConnectString(c.text);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.pass, c.want.pass);
    EXPECT_EQ(got.addr, c.want.addr);
    EXPECT_EQ(got.mountpoint, c.want.mountpoint);
    EXPECT_EQ(got.nmea, c.want.nmea);
    EXPECT_EQ(got.fourth, c.want.fourth);
  }
}

// Every kind of connect string is read by one split of its credentials: whatever separator a
// user or password holds, the string is either read with the credentials, address and mount
// point as written or refused (the separator its own split stops at: "@" for an upload string,
// "/" for a client one); never read with a piece of a credential as the address to dial.
TEST(NtripConnectStrings, EveryKindReadsCredentialsHoldingAnySeparator) {
  struct Read {
    bool ok = false;
    std::string user, pass, addr, mount;
  };
  struct Kind {
    const char* name;
    bool has_user;
    std::string refused_sep;
    std::function<Read(const std::string& user, const std::string& pass)> read;
  };
  const std::vector<Kind> kinds = {
      {"client", true, "/",
       [](const std::string& u, const std::string& p) {
         const auto got =
             ParseNtripClientConnectString("ntripclt://" + u + ":" + p + "@127.0.0.1:2101/MP");
         return Read{!got.addr.empty(), got.user, got.pass, got.addr, got.mountpoint};
       }},
      {"upload 1.0", false, "@",
       [](const std::string&, const std::string& p) {
         const auto got = ParseNtripSvrConnectString("ntripsvr://" + p + "@127.0.0.1:2101/MP");
         if (!got) return Read{};
         return Read{true, "", got->Pass, got->Addr, got->MountPoint};
       }},
      {"upload 2.0", true, "",
       [](const std::string& u, const std::string& p) {
         const auto got =
             ParseNtripSvr2ConnectString("ntrip2svr://" + u + ":" + p + "@127.0.0.1:2101/MP");
         if (!got) return Read{};
         return Read{true, got->User, got->Pass, got->Addr, got->MountPoint};
       }},
      {"client address", true, "",
       [](const std::string& u, const std::string& p) {
         const UserPassAndRest got = SplitUserPass(u + ":" + p + "@127.0.0.1:2101");
         return Read{true, got.user, got.pass, got.rest, "MP"};
       }},
  };
  for (const Kind& k : kinds) {
    for (const std::string sep : {"/", "@", ":", "*", "%", "#", "?", ";", " "}) {
      SCOPED_TRACE(std::string(k.name) + " [" + sep + "]");
      // A user never holds ":", the first of which ends it.
      const std::string user = k.has_user && sep != ":" ? "Uk" + sep + "1" : "Uk1";
      const std::string pass = "Pw" + sep + "2";
      test_support::WrittenLines logged;
      const Read got = k.read(user, pass);
      const std::vector<std::string> warned = logged.LinesWith("连接串");
      if (sep == k.refused_sep) {
        EXPECT_FALSE(got.ok);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].find("Pw"), std::string::npos) << warned[0];
        continue;
      }
      EXPECT_TRUE(warned.empty());
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.user, k.has_user ? user : "");
      EXPECT_EQ(got.pass, pass);
      EXPECT_EQ(got.addr, "127.0.0.1:2101");
      EXPECT_EQ(got.mount, "MP");
    }
  }
}

// A connect string split inside its password is refused with one warning that names the
// separator which split it and shows the string with all of its password masked; a valid one
// is read without a word.
TEST(NtripConnectStrings, RefusalsAreWarnedOnceWithThePasswordMasked) {
  struct Case {
    const char* name;
    std::string text;
    bool server;
    std::string warning;  // empty: accepted without one
  };
  const std::vector<Case> cases = {
      {"server password holding @", "ntripsvr://pa@Sr2a@127.0.0.1:1/MP", true,
       "连接串的口令含有“@”，无法拆分出连接地址，拒绝使用: ntripsvr://***@127.0.0.1:1/MP"},
      {"client password holding /", "ntripclt://u1:7319/Sr2b@127.0.0.1:1/MP", false,
       "连接串的口令含有“/”，无法拆分出连接地址，拒绝使用: ntripclt://***@127.0.0.1:1/MP"},
      {"client mail address", "ntripclt://h:2101/MP/nmea/mail@example.com/x", false, ""},
      {"server password holding /", "ntripsvr://pa/Sr2c@127.0.0.1:1/MP", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WrittenLines logged;
    const bool read = c.server ? ParseNtripSvrConnectString(c.text).has_value()
                               : !ParseNtripClientConnectString(c.text).addr.empty();
    EXPECT_EQ(read, c.warning.empty());
    const std::vector<std::string> lines = logged.LinesWith("连接串");
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    }
  }
}

}  // namespace
}  // namespace ntrip
