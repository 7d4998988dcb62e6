// The request record's getters and once-only replies, the free reply helpers and the pages.
#include "net/http_rec.h"

#include <gtest/gtest.h>

#include <string>

#include "net/json_pages.h"

namespace net {
namespace {

using foundation::NewSVFromBuf;

HttpRequest MakeRequest(std::string query, std::string body = {},
                        std::string content_type = "application/json") {
  HttpRequest r;
  r.method = "POST";
  r.path = "/x";
  r.raw_query = std::move(query);
  r.body = std::move(body);
  r.remote_addr = "10.0.0.9:5555";
  if (!content_type.empty()) r.headers.set("Content-Type", content_type);
  return r;
}

TEST(HttpRec, GetterSourcesAndConversions) {
  HttpRequest req = MakeRequest(
      "name=fromquery&big=3000000000&hex=0x1F&n=7&empty=&f=2.5&b1=yes&b2=True&b3=0&when=2024-05-06+07:08:09",
      R"({"name":"","n":99,"empty":42,"bodyonly":"b","f2":"1.25","deep":{"v":5}})");
  HttpResponseWriter w;
  HttpRec rec(&w, &req);
  ASSERT_TRUE(rec.CheckDecodeBody().has_value());

  struct StrCase {
    const char* key;
    const char* want;
  } const strs[] = {
      {"name", ""},           // present in the body with an empty text: the body wins
      {"bodyonly", "b"},
      {"n", "99"},            // texts: body before query
      {"missing", "dflt"},
  };
  for (const auto& c : strs) EXPECT_EQ(rec.QryAsString(c.key, "dflt"), c.want) << c.key;

  struct IntCase {
    const char* key;
    std::int64_t want32, want64;
  } const ints[] = {
      {"n", 7, 7},                    // numbers: query before body
      {"big", -1, 3000000000LL},      // beyond 32 bits: the default, body not consulted
      {"hex", -1, 31},                // hex only for the 64-bit getter
      {"empty", 42, 42},              // an empty query value counts as none
      {"deep.v", 5, 5},               // body by path
      {"missing", -1, -1},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(rec.QryAsInt(c.key, -1), c.want32) << c.key;
    EXPECT_EQ(rec.QryAsInt64(c.key, -1), c.want64) << c.key;
  }
  EXPECT_DOUBLE_EQ(rec.QryAsFloat64("f", 0), 2.5);
  EXPECT_DOUBLE_EQ(rec.QryAsFloat64("f2", 0), 1.25);
  EXPECT_DOUBLE_EQ(rec.QryAsFloat64("name", 9), 9);

  struct BoolCase {
    const char* key;
    bool def, want;
  } const bools[] = {{"b1", false, true}, {"b2", true, false}, {"b3", true, false},
                     {"missing", true, true}, {"empty", false, false}};
  for (const auto& c : bools) EXPECT_EQ(rec.QryAsBool(c.key, c.def), c.want) << c.key;

  const auto def = foundation::Time::FromUnix(0, 0, foundation::Zone::UTC());
  const auto when = rec.QryAsDateTime("when", def);
  EXPECT_EQ(when.Unix(), foundation::Time::FromCivil(2024, 5, 6, 7, 8, 9, 0, foundation::Zone::UTC()).Unix());

  EXPECT_EQ(rec.QryAsStringEx("bodyonly", "", true), "b");
  EXPECT_EQ(rec.QryAsString("bodyonly", "gone"), "gone");
}

TEST(HttpRec, BodyDecoding) {
  struct Case {
    const char* name;
    const char* type;
    const char* body;
    const char* want_json;
  } const cases[] = {
      {"not json type", "text/plain", R"({"a":1})", "{}"},
      {"json type, bad body", "application/json", "not json", "{}"},
      {"json type", "application/json; charset=utf-8", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = MakeRequest("", c.body, c.type);
    HttpRec rec(nullptr, &req);
    ASSERT_TRUE(rec.CheckDecodeBody().has_value());
    EXPECT_EQ(rec.Req.AsJSONBytes(true), c.want_json);
  }
}

TEST(HttpRec, RepliesAreWrittenOnce) {
  HttpRequest req = MakeRequest("");
  {
    HttpResponseWriter w;
    HttpRec rec(&w, &req);
    int hooks = 0;
    rec.AfterResponse = [&] { ++hooks; };
    rec.EncodeJSONEscape = true;
    rec.ResponseJSONValues("code", 0, "msg", "是");
    rec.ResponseJSONValues("code", -1);
    rec.ResponseText("more");
    EXPECT_EQ(w.BodyText(), "{\"code\":0,\"msg\":\"\\u662F\"}");
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(w.Status(), 200);
  }
  {
    HttpResponseWriter w;
    HttpRec rec(&w, &req);
    rec.ResponseJSONValues("code", 0, "msg", "是");
    EXPECT_EQ(w.BodyText(), "{\r\n  \"code\":0,\r\n  \"msg\":\"是\"\r\n}");
  }
  {
    HttpResponseWriter w;
    HttpRec rec(&w, &req);
    rec.ResponseJSONValues(5);  // a lone value of another type writes nothing...
    rec.ResponseJSONValues("code", 0);
    EXPECT_EQ(w.BodyText(), "");  // ...and the record counts as answered
  }
  {
    HttpRec rec(nullptr, &req);  // no writer: the claim is still taken
    rec.ResponseText("x");
    EXPECT_EQ(rec.RespFlag.load(), 1);
  }
  {
    HttpResponseWriter w;
    HttpRec rec(&w, &req);
    rec.ResponseCodeAndMsg(-1, "say \"hi\" \\ bye");
    auto v = NewSVFromBuf(w.BodyText());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->StringByName("msg", ""), "say \"hi\" \\ bye");
    EXPECT_EQ(v->IntByPath("code", 0), -1);
  }
  {
    HttpResponseWriter w;
    HttpRec rec(&w, &req);
    EXPECT_THROW(rec.ResponseJSONValues("code", 0, "msg"), foundation::Fault);
  }
}

TEST(HttpRec, ClientAddress) {
  struct Case {
    const char* xff;
    const char* real;
    const char* want;
  } const cases[] = {
      {" 1.1.1.1 , 2.2.2.2", "3.3.3.3", "1.1.1.1"},
      {" , 2.2.2.2", " 3.3.3.3 ", "3.3.3.3"},
      {"", "", "10.0.0.9:5555"},
  };
  for (const auto& c : cases) {
    HttpRequest r = MakeRequest("");
    if (*c.xff) r.headers.set("X-Forwarded-For", c.xff);
    if (*c.real) r.headers.set("X-Real-Ip", c.real);
    EXPECT_EQ(GetHttpClientAddr(r), c.want) << c.xff;
  }
}

TEST(HttpRec, WarningListIsPlainTextNewestFirst) {
  foundation::SyncCycleList<Var> list;
  list.Push(Var("first <b>"));
  list.Push(Var(""));
  list.Push(Var("second"));
  list.Push(Var("third <b>"));
  HttpResponseWriter w;
  ResponseWarningList(&w, list, "<b>");
  EXPECT_EQ(w.BodyText(), "third <b>\nfirst <b>\n");
  EXPECT_EQ(std::string(w.Header()["Content-Type"]), "text/plain; charset=utf-8");
}

// One entry a line whatever a peer put in it: its line ends, terminal controls and connect-string
// credentials show as a log line shows them.
TEST(HttpRec, WarningListShowsPeerTextOneLineEach) {
  foundation::SyncCycleList<Var> list;
  list.Push(Var("[MP\r\n2 forged]"));
  list.Push(Var("e\x1b[2Jz\xc2\x85\xe2\x80\xa8 ntripsvr://u:S3cr3tPw@caster:2101/MP"));
  HttpResponseWriter w;
  ResponseWarningList(&w, list, "");
  EXPECT_EQ(w.BodyText(),
            "e\\x1b[2Jz\\u0085\\u2028 ntripsvr://***@caster:2101/MP\n[MP\\r\\n2 forged]\n");
}

// The filter is matched against the entry as shown: a filter that matched the hidden text would
// tell a reader, one guess at a time, the secret the mask hides.
TEST(HttpRec, WarningListFiltersWhatItShows) {
  foundation::SyncCycleList<Var> list;
  list.Push(Var("up ntripsvr://u:S3cr3tPw@caster:2101/MP\r\nnext"));
  struct Case {
    const char* filter;
    const char* body;
  } const cases[] = {
      {"S3cr3t", ""},
      {"u:S", ""},
      {"\r\n", ""},
      {"://***@caster", "up ntripsvr://***@caster:2101/MP\\r\\nnext\n"},
      {"MP\\r\\nnext", "up ntripsvr://***@caster:2101/MP\\r\\nnext\n"},
  };
  for (const auto& c : cases) {
    HttpResponseWriter w;
    ResponseWarningList(&w, list, c.filter);
    EXPECT_EQ(w.BodyText(), c.body) << c.filter;
  }
}

TEST(JsonPages, EmbeddedTextsCannotLeaveTheirLiteral) {
  const std::string page = JSON2TableRecPage(R"({"a":"caption"})", R"({"a":"</script><b>'x'"})");
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find(R"(var confJson="{\u0022a\u0022:\u0022\u003c\/script\u003e\u003cb\u003e\u0027x\u0027\u0022}";)"),
            std::string::npos);
  EXPECT_NE(page.find("<div id=\"data\"></div>"), std::string::npos);
}

// The table pages hand their records to their scripts as JSON texts in string literals, as
// written: whoever made a record masked its configured values already.
TEST(JsonPages, TablePagesKeepTheirRecords) {
  const std::string plain = R"([{"user":"john@example.com","dir":"/data/x","t":"12:30"}])";
  const std::string literal =
      R"([{\u0022user\u0022:\u0022john@example.com\u0022,\u0022dir\u0022:\u0022\/data\/x\u0022,)"
      R"(\u0022t\u0022:\u002212:30\u0022}])";
  for (const std::string& page : {JSON2TablePage("", plain, ""), JSON2TableRecPage("", plain)}) {
    EXPECT_NE(page.find(literal), std::string::npos) << page;
  }
}

TEST(JsonPages, TableExColumnsAndShortCaptions) {
  auto columns = NewSVFromBuf(R"([{"id":"name","width":"80px"},{"id":"age"}])");
  ASSERT_TRUE(columns.has_value());
  HttpResponseWriter w;
  JSON2TableEx(&w, R"({"a":"b"})", R"([{"a":1}])", *columns);  // 9 bytes: not passed
  const std::string page = w.BodyText();
  EXPECT_NE(page.find("td.title-name{max-width:80px;min-width:80px;}\ntd.title-age{}\n</style>"),
            std::string::npos);
  EXPECT_NE(page.find("var confTitle=\"\";"), std::string::npos);

  HttpResponseWriter w2;
  JSON2TableEx(&w2, R"({"name":"Name"})", "[]", foundation::SuperValue());
  EXPECT_NE(w2.BodyText().find(R"(var confTitle="{\u0022name\u0022:\u0022Name\u0022}";)"),
            std::string::npos);
}

}  // namespace
}  // namespace net
