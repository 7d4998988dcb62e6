// A reply body masked as the kind of text it is: JSON stays JSON, markup stays markup, and no
// secret survives in a string, a text between tags or an attribute.
#include "foundation/page_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "support/sanitizer.h"

namespace foundation {
namespace {

// Compares whole bodies instead of searching for leaked words, so a change of layout, quoting or
// escaping fails as surely as a secret left behind. Rows that expect their input back unchanged
// matter as much as the others: they guard e-mail addresses, regular expressions, pictures and
// ordinary names against being masked by mistake.
TEST(PageMask, EachKindOfPageKeepsItsShapeAndLosesItsSecrets) {
  struct Case {
    const char* name;
    // How much is masked depends on where the text stands. A JSON string, a form field or a script
    // literal is one value, so "u:p Pm4@h:1/MP" becomes "***@h:1/MP", blank included. Free text
    // has no such bounds, so in "dial u:Pm9@h:1/MP" the masking begins after the blank and "dial"
    // stays.
    std::string body;
    // May be empty, in which case the body itself decides: one starting with a brace is masked as
    // JSON, one with tags as markup. A declared type does not always settle it either, as the JSON
    // body sent as text/plain is still masked by its strings. Parameters after ";" and letter case
    // make no difference: "Application/Octet-Stream; x=1" leaves the body alone.
    std::string type;
    std::string want;
  };
  // Secret names work on what they hold. In JSON, strings below such a name are masked while
  // numbers and empty strings stay. In a script, an assignment or member counts but a comparison
  // does not: c.pass=="no" is kept. A template loses its text pieces and keeps its code, so `Pu3a
  // ${z} Pu3b` becomes `***${z}***`. For an input the whole tag must be read before its value is
  // judged, because the value may stand before the name that makes it secret, and a repeated value
  // is masked as well.
  const std::vector<Case> cases = {
      // JSON: strings masked as whole values, the rest byte for byte.
      {"id in a value", R"({"id":"ntripsvr://u:Pm1@h:1/MP","n":1})", "application/json",
       R"({"id":"ntripsvr://***@h:1/MP","n":1})"},
      {"names merely holding a secret word, numbers and layout",
       R"({ "passes" : 3, "keys":[1,2.50e3], "ok":true,"x":null })", "",
       R"({ "passes" : 3, "keys":[1,2.50e3], "ok":true,"x":null })"},
      {"strings under secret names at any depth",
       R"({"password":"Pm2","keys":["a"],"auth":{"token":"Pm3","n":5},"pwd":""})", "",
       R"({"password":"***","keys":["***"],"auth":{"token":"***","n":5},"pwd":""})"},
      {"connect string without its scheme, a blank in its password",
       R"({"config-topic":"u:p Pm4@h:1/MP"})", "text/plain", R"({"config-topic":"***@h:1/MP"})"},
      {"an id as a member name", R"({"u:Pm5@h:1/MP":{"n":1}})", "", R"({"***@h:1/MP":{"n":1}})"},
      {"credentials the page masked itself", R"({"connstring":"[55]:***@/"})", "",
       R"({"connstring":"[55]:***@/"})"},
      {"a table row with an e-mail user beside a path",
       R"([{"user":"john@example.com","path":"/data/x"}])", "",
       R"([{"user":"john@example.com","path":"/data/x"}])"},
      {"an escaped split, written back in ASCII", R"(["ntripsvr://u:Pm6\u0040h:1/MP","\u4e2d"])",
       "", R"(["ntripsvr://***@h:1/MP","\u4e2d"])"},
      {"raw UTF-8 stays raw", "[\"中 ntripclt://u:Pm7@h:1/MP\"]", "",
       "[\"中 ntripclt://***@h:1/MP\"]"},
      {"a JSON text kept in a string", R"({"last":"{\"password\":\"Pm8\"}"})", "",
       R"({"last":"{\"password\":\"***\"}"})"},
      // JSON a reader refuses, as a page may still send it: its strings are values all the same.
      {"JSON after a byte order mark", "\xEF\xBB\xBF{\"a\":\"u:Pt1a Pt1b@h:1/MP\"}",
       "application/json", "\xEF\xBB\xBF{\"a\":\"***@h:1/MP\"}"},
      {"JSON with quotes and commas its reader refuses", "{'a':'u:Pt2a Pt2b@h:1/MP',}",
       "application/json; charset=utf-8", "{'a':'***@h:1\\/MP',}"},
      // Not JSON after all: read as free text.
      {"JSON with more after it", R"({"a":1} dial u:Pm9@h:1/MP)", "application/json",
       R"({"a":1} dial ***@h:1/MP)"},
      // What this system's JSON reader takes is JSON here too: a raw line end in a string, a
      // number with a leading zero.
      {"a raw line end inside a string", "{\"a\":\"x\ny ntripsvr://u:Pa1@h:1/MP\",\"n\":02.5}",
       "", "{\"a\":\"x\\ny ntripsvr://***@h:1/MP\",\"n\":02.5}"},
      // HTML: texts, attribute values and script masked one by one; tags kept.
      {"cells", "<table><tr><td>u:Pa2@h:1/MP</td><td>john@example.com /data/x</td></tr></table>",
       "", "<table><tr><td>***@h:1/MP</td><td>john@example.com /data/x</td></tr></table>"},
      {"a link naming a command", R"(<a href="do?action=1&id=ntripclt://u:Pa3@h:1/MP">reset</a>)",
       "text/html; charset=utf-8", R"(<a href="do?action=1&id=ntripclt://***@h:1/MP">reset</a>)"},
      {"unquoted attribute and script",
       R"(<div data-x=u:Pa4@h:1/MP><script>var c={"password":"Pa5"};if(a<b){}</script></div>)", "",
       R"(<div data-x=***@h:1/MP><script>var c={"password":"***"};if(a<b){}</script></div>)"},
      {"a tag never closed is text", "<b u:Pa6@h:1/MP", "", "<b ***@h:1/MP"},
      {"a lone < is text", "a < b u:Pa7@h:1/MP", "text/html", "a < b ***@h:1/MP"},
      {"a mask that unmakes a tag is masked again",
       R"(<ta:1/MP//id=ntrO@C/sa-de-p</a/d=ntru:pw@h:1/MP")", "text/html",
       R"(<***@C/sa-de-p<***@h:1/MP")"},
      {"comments ended where a browser ends them, the markup after them read as markup",
       "<!--><input type=password value=Py1><!---><input name=token value=Py2>"
       "<!-- x --!><textarea name=password>Py3</textarea><!-- y -->",
       "text/html",
       "<!--><input type=password value=***><!---><input name=token value=***>"
       "<!-- x --!><textarea name=password>***</textarea><!-- y -->"},
      {"a comment", "<!-- ntripsvr://u:Pa8@h:1/MP --><p>x</p>", "",
       "<!-- ntripsvr://***@h:1/MP --><p>x</p>"},
      {"character references in text and attributes",
       R"(<p title="u:Pd3&#x40;h:1/MP">ntripclt://u:Pd4&#64;h:1/MP</p><pre>{&quot;password&quot;:&quot;Pd5&quot;,&quot;n&quot;:&quot;a&amp;b&quot;}</pre>)",
       "text/html",
       R"(<p title="***@h:1/MP">ntripclt://***@h:1/MP</p><pre>{&quot;password&quot;:&quot;***&quot;,&quot;n&quot;:&quot;a&amp;b&quot;}</pre>)"},
      {"references without a secret stay as written", "<p>a &lt; b &#64; c&nbsp;&amp;</p>", "",
       "<p>a &lt; b &#64; c&nbsp;&amp;</p>"},
      {"a JSON text in a script's string, as the table pages write it",
       R"(<script>var rows="[{\u0022user\u0022:\u0022john@example.com\u0022,\u0022dir\u0022:\u0022\/x\u0022},)"
       R"({\u0022id\u0022:\u0022u:Pe1 Pe2@h:1\/MP\u0022,\u0022pass\u0022:\u0022Pe3\u0022}]";</script>)",
       "text/html",
       R"(<script>var rows="[{\u0022user\u0022:\u0022john@example.com\u0022,\u0022dir\u0022:\u0022\/x\u0022},)"
       R"({\u0022id\u0022:\u0022***@h:1\/MP\u0022,\u0022pass\u0022:\u0022***\u0022}]";</script>)"},
      {"quotes in a script's comments",
       "<script>/* \"x */ var a=\"u:Pg1a Pg1b@h:1/MP\"; // it's\n"
       "var b='u:Pg2a Pg2b@h:1/MP';</script>",
       "text/html",
       "<script>/* \"x */ var a=\"***@h:1\\/MP\"; // it's\nvar b='***@h:1\\/MP';</script>"},
      {"template literals, one over two lines",
       "<script>var a=`u:Ph1a Ph1b@h:1/MP\nx`, b=`ntripclt://u:Ph2\\x40h:1/MP \\${b}`;</script>",
       "text/html",
       "<script>var a=`***@h:1\\/MP\\nx`, b=`ntripclt:\\/\\/***@h:1\\/MP \\u0024{b}`;</script>"},
      // A script is read as its engine reads it: what a regular expression, a comment ended
      // by any line end, an escape or a template's code holds opens no literal and hides none.
      {"a regular expression holding a quote, beside a division",
       "<script>s=s.replace(/\"/g,'');var q=n/2,r=/'[/]/,a='u:Pi1a Pi1b@h:1/MP';</script>",
       "text/html",
       "<script>s=s.replace(/\"/g,'');var q=n/2,r=/'[/]/,a='***@h:1\\/MP';</script>"},
      {"a regular expression shaped as a connect string, which is a pattern and no secret",
       "<script>var r=/^(\\w+):([^@]*)@([^:\\/]+):(\\d+)\\/(.*)$/i;</script>", "text/html",
       "<script>var r=/^(\\w+):([^@]*)@([^:\\/]+):(\\d+)\\/(.*)$/i;</script>"},
      {"divisions after an object and after a name spelled as a word of the language",
       "<script>o={a:1}/2;var a=\"u:Ps1a Ps1b@h:1/MP\",of=4,n=of/2,b=\"u:Ps2a Ps2b@h:1/MP\";</script>",
       "text/html",
       "<script>o={a:1}/2;var a=\"***@h:1\\/MP\",of=4,n=of/2,b=\"***@h:1\\/MP\";</script>"},
      {"comments ended by a lone CR, or never ended",
       "<script>/* x\nvar b=\"u:Pj2a Pj2b@h:1/MP\";// it's\rvar a='u:Pj1a Pj1b@h:1/MP';</script>",
       "text/html", "<script>/* x\nvar b=\"***@h:1\\/MP\";// it's\rvar a='***@h:1\\/MP';</script>"},
      {"escapes hiding a comment or the split",
       "<script>var s=\"\\1 //\",a=\"ntripclt://u:Pk1\\u{40}h:1/MP\",b='u:Pk2a Pk2b\\100h:1/MP',"
       "c=\"u:Pk3a Pk3b\\\n@h:1/MP\";</script>",
       "text/html",
       "<script>var s=\"\\1 //\",a=\"ntripclt:\\/\\/***@h:1\\/MP\",b='***@h:1\\/MP',"
       "c=\"***@h:1\\/MP\";</script>"},
      {"a template inside a template's code",
       "<script>var a=`x${`u:Pl1a Pl1b@h:1/MP`}y${{k:'u:Pl2a Pl2b@h:1/MP'}.k}`;</script>",
       "text/html", "<script>var a=`x${`***@h:1\\/MP`}y${{k:'***@h:1\\/MP'}.k}`;</script>"},
      {"values under secret names a script writes without double quotes",
       "<script>var c={password:\"Pu1a x\",'token':'Pu2a y'};c.pass=`Pu3a ${z} Pu3b`;"
       "if(c.pass==\"no\")c.apikey+=\"Pu4a\";</script>",
       "text/html",
       "<script>var c={password:\"***\",'token':'***'};c.pass=`***${z}***`;"
       "if(c.pass==\"no\")c.apikey+=\"***\";</script>"},
      {"values under secret names a script writes in brackets",
       "<script>c[\"password\"]=\"Pw1a x\";c['token'] = 'Pw2a y';o={[\"pass\"]:`Pw3a`};</script>",
       "text/html", "<script>c[\"password\"]=\"***\";c['token'] = '***';o={[\"pass\"]:`***`};</script>"},
      {"a template under a secret name, its code too",
       "<script>var c={\"password\":`Pr1a ${a+\"Pr1b\"} Pr1c`,n:`u:Pr2a Pr2b@h:1/MP${x}`};</script>",
       "text/html", "<script>var c={\"password\":`***${a+\"***\"}***`,n:`***@h:1\\/MP${x}`};</script>"},
      {"form fields under secret names",
       "<input type=Password value=\"Pv1a\" value=Pv1b><input value='Pv2a' name=\"api-key\" size=8>"
       "<input name=user value=u1><textarea id=token>Pv3a</textarea><textarea>t</textarea>",
       "text/html",
       "<input type=Password value=\"***\" value=***><input value='***' name=\"api-key\" size=8>"
       "<input name=user value=u1><textarea id=token>***</textarea><textarea>t</textarea>"},
      {"code in an event handler and a link",
       "<p onclick=\"f('u:Po1a Po1b@h:1/MP')\" title=x><a href='javascript:f(\"u:Po2a "
       "Po2b@h:1/MP\")'>y</a></p>",
       "text/html",
       "<p onclick=\"f('***@h:1\\/MP')\" title=x><a href='javascript:f(\"***@h:1\\/MP\")'>y</a></p>"},
      {"a link to a script whose scheme a browser reads past references, tabs and line ends",
       "<a href=\"java&#x09;script:f('u:Px1a Px1b@h:1/MP')\">x</a>"
       "<a href='\x01 Java\nScript:f(\"u:Px2a Px2b@h:1/MP\")'>y</a>",
       "text/html",
       "<a href=\"java\t***@h:1\\/MP&#39;)\">x</a>"
       "<a href='\x01 Java\nScript:f(\"***@h:1\\/MP\")'>y</a>"},
      {"a password field whose type is written with a reference",
       "<input type=\"pass&#119;ord\" value=Pv4a>", "text/html",
       "<input type=\"pass&#119;ord\" value=***>"},
      {"form fields, each holding one value",
       "<input value=\"u:Pp1a Pp1b@h:1/MP\" title=\"dial u:a\"><textarea>u:Pp2a&#32;Pp2b@h:1/MP"
       "</textarea>",
       "text/html", "<input value=\"***@h:1/MP\" title=\"dial u:a\"><textarea>***@h:1/MP</textarea>"},
      {"a section of character data", "<x><![CDATA[ u:Pd1@h:1/MP <y> ]]></x>", "text/xml",
       "<x><![CDATA[ ***@h:1/MP <y> ]]></x>"},
      {"a command in angle brackets, read by markup as a tag",
       "<p>bad id <ntripclt://u:Pd2@h:1/MP></p>", "text/html",
       "<p>bad id <ntripclt://***@h:1/MP></p>"},
      // Plain text, and the types masking must not touch.
      {"a source table reply", "SOURCETABLE 200 OK\r\nSTR;MP;x\r\nENDSOURCETABLE\r\n", "",
       "SOURCETABLE 200 OK\r\nSTR;MP;x\r\nENDSOURCETABLE\r\n"},
      {"a form-encoded body", "a=1&password=Pa9", "application/x-www-form-urlencoded",
       "a=1&password=***"},
      {"a form-encoded body beginning with its secret", "token=Pf1&a=1",
       "application/x-www-form-urlencoded", "token=***&a=1"},
      {"a script file is read as a script",
       "var a=\"u:Pn1a Pn1b@h:1/MP\",b='ntripclt://u:Pn2\\x40h:1/MP';", "text/javascript",
       "var a=\"***@h:1\\/MP\",b='ntripclt:\\/\\/***@h:1\\/MP';"},
      {"a picture", "u:Pb1@h:1/MP", "image/png", "u:Pb1@h:1/MP"},
      {"octet-stream", "u:Pb2@h:1/MP", "Application/Octet-Stream; x=1", "u:Pb2@h:1/MP"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, which otherwise would show only two long bodies.
    SCOPED_TRACE(c.name);
    const std::string once = MaskPageBody(c.body, c.type);
    EXPECT_EQ(once, c.want);
    // Masked text must be a fixed point. "***@h:1/MP" still looks like a user before a host, and a
    // replacement can change where a tag ends, so a second pass could find something new to mask
    // or damage the first result.
    EXPECT_EQ(MaskPageBody(once, c.type), once);
    // Applies only to rows whose body the JSON reader accepts: for these the masked body must
    // still be accepted, whatever was replaced or escaped anew. Rows it refuses, such as
    // single-quoted JSON or markup, are held only to the exact text above. The parsed value itself
    // is not used.
    if (NewSVFromBuf(c.body)) {
      EXPECT_TRUE(NewSVFromBuf(once)) << once;
    }
  }
}

// A script's many values under secret names, or many literals holding secrets, each masked
// by the prose reading around them: the whole is read in time linear in its size.
TEST(PageMask, ScriptsFullOfMaskedValuesAreReadInLinearTime) {
  // The first unit is masked because of the name before the value, the second because of the
  // value's own form, so both ways to a mask are timed.
  for (const std::string unit : {R"("pass":"x",)", R"("u:p@h:1/MP",)"}) {
    // The units are 11 and 13 characters long, so a script of 1 MiB holds about 95,000 values of
    // the first kind or 80,000 of the second. Reading the rest again from each value would, for
    // the first, touch some 50 thousand million characters.
    std::string script = "<script>var c={";
    while (script.size() < (1u << 20)) script += unit;
    // With the second unit the object holds bare strings without names, which is not valid script;
    // the masking must cope with it all the same.
    script += "};</script>";
    // A steady clock cannot be set back or forward, so a change of the system time does not affect
    // the measurement.
    const auto start = std::chrono::steady_clock::now();
    const std::string masked = MaskPageBody(script, "text/html");
    // Read once, about a second; read again from each value, minutes. A sanitizer slows every
    // access by ten times or more, the quadratic reading with it.
    const auto limit = std::chrono::seconds(test_support::kUnderSlowingSanitizer ? 120 : 10);
    // The time is taken before the searches below, so they do not count towards the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << unit;
    // Tests the first unit; the second never contains this text and passes here trivially.
    EXPECT_EQ(masked.find("\"x\""), std::string::npos);
    // The counterpart for the second unit, whose user and password must be gone from every one of
    // its literals.
    EXPECT_EQ(masked.find("u:p"), std::string::npos);
  }
}

// At 200,000 levels, a reader that called itself once per bracket would be likely to run out of
// stack and crash the test program instead of failing a check.
TEST(PageMask, DeepNestingIsReadWithoutRecursion) {
  // One string of 14 characters, quotes included, stands at the very bottom, so the secret is
  // reached only after every opening bracket has been read. The whole is 400,014 characters long.
  const std::string deep = std::string(200000, '[') + "\"u:Pc1@h:1/MP\"" + std::string(200000, ']');
  const std::string masked = MaskPageBody(deep, "application/json");
  EXPECT_EQ(masked.find("Pc1"), std::string::npos);
  // The exact size also shows that no bracket was lost and that the slash was not escaped, either
  // of which would change the length.
  EXPECT_EQ(masked.size(), deep.size() - 2);  // "u:Pc1" became "***"
  // Braces that are never closed do not make a complete JSON text. With no type given, the body
  // must still come through the same depth unchanged, since it holds nothing to mask.
  const std::string open = std::string(200000, '{');
  EXPECT_EQ(MaskPageBody(open, ""), open);
}

}  // namespace
}  // namespace foundation
