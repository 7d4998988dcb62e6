// The one masker: where each rule finds a secret in a text, and that a text shown in slices
// or without its credential lines gives none away.
#include "foundation/secret_mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/gofmt.h"

namespace foundation {
namespace {

const std::string kToken = "dXNlcjpwYXNz";  // user:pass

TEST(SecretMask, EveryKindOfSecretInFreeText) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Connect strings without their scheme, as words of an error text, split as the NTRIP
      // parsers split them: the client's credentials end at the last "@" before the first "/",
      // a source password at the first "@".
      {"dial usr:Sp1x@h:2101/MP refused", "dial ***@h:2101/MP refused"},
      {"bad \"pa/ss@h:1/MP\"", "bad \"***@h:1/MP\""},
      {"未知的连接配置u:p@h:1/MP", "***@h:1/MP"},
      {"user:pa:ss@host:2101/MP", "***@host:2101/MP"},
      // No mount point, a command's own split, or credentials already masked: unchanged.
      {"mail a@b.example", "mail a@b.example"},
      {"tcp://127.0.0.1:9000/$GPGGA,x@y", "tcp://127.0.0.1:9000/$GPGGA,x@y"},
      {"[3]user:***@h:2101/MP", "[3]user:***@h:2101/MP"},
      // A password that merely ends in the mask is no mask: the part before it is masked.
      {"dial u:Sw1a***@h:1/MP failed", "dial ***@h:1/MP failed"},
      {"dial Sw2a***@h:1/MP failed", "dial ***@h:1/MP failed"},
      {"dial u:Sw3a:***@h:1/MP failed", "dial ***@h:1/MP failed"},
      {"dial =***Sw7a=***@h:1/MP failed", "dial ***@h:1/MP failed"},
      {"ntripclt://host:2101/MP:x@y", "ntripclt://host:2101/MP:x@y"},
      {"ntripclt://user:secret@10.0.0.1:2101/MP", "ntripclt://***@10.0.0.1:2101/MP"},
      // A request as logged after a connect, in any letter case.
      {"[1]ok.\nGET /MP HTTP/1.1\r\nauthorization: basic " + kToken + "\r\n\r\n",
       "[1]ok.\nGET /MP HTTP/1.1\r\nauthorization: basic ***\r\n\r\n"},
      // Each rule reads the text as it came, so neighbouring secrets are masked together.
      {R"({"password":"a@b/c","url":"http://h/x?token=t1&n=2"})",
       R"({"password":"***","url":"http://h/x?token=***&n=2"})"},
      {"no secret here: a/b c@d", "no secret here: a/b c@d"},
      // A quoted URL before a colon in prose is no JSON member: the reason after it stays.
      {R"(Get "http://h/x?access_token=t1": connection refused)",
       R"(Get "http://h/x?access_token=***": connection refused)"},
      // An upload's request is masked as the parser reads it; prose that begins with the word
      // keeps its words.
      {"SOURCE pw /MP\r\nUser-Agent: x\r\n\r\n", "SOURCE *** /MP\r\nUser-Agent: x\r\n\r\n"},
      {"SOURCE pw MP1\r\nSource-Agent: NTRIP x\r\n\r\n",
       "SOURCE *** MP1\r\nSource-Agent: NTRIP x\r\n\r\n"},
      {"source a.raw -> sink (x:1)", "source a.raw -> sink (x:1)"},
      {"source a.raw -> sink\r\n", "source a.raw -> sink\r\n"},
      {"source a.raw -> sink\r", "source a.raw -> sink\r"},
      // The first line ends wherever any reader ends it (CR LF, a lone CR or LF, the text's
      // end), and the parser, which ends it at CR LF only, reads the same password.
      {"SOURCE pw /MP1\rUser-Agent: NTRIP x\r\n\r\n",
       "SOURCE *** /MP1\rUser-Agent: NTRIP x\r\n\r\n"},
      {"SOURCE\xff pw /MP1\nUser-Agent: NTRIP x\r\n\r\n",
       "SOURCE\xff *** /MP1\nUser-Agent: NTRIP x\r\n\r\n"},
      {"SOURCE pw\r/MP1 x y\r\n", "SOURCE *** x y\r\n"},
      {"SOURCE pw /MP1", "SOURCE *** /MP1"},
      {"source pw /MP1\rx", "source *** /MP1\rx"},
      {"source pw MP1\n", "source *** MP1\n"},
      // Masking a secret that holds a "/" moves the first "/" of the word, and with it the
      // client's split: what that split then reads as credentials is masked too.
      {"dial x/y@u:pw@h:2101/MP", "dial ***@h:2101/MP"},
      // The client's command with the byte-trimming shake splits as the plain client's does:
      // its password may hold a blank.
      {"ntripcltex://u:Sx1a Sx1b@h:1/MP failed", "ntripcltex://***@h:1/MP failed"},
      // A private key ends at its first "/" only; the key decoder skips line ends inside it.
      {"rsa-de-pri://Sk1a\nSk1b/0/tcp://h:1", "rsa-de-pri://***/0/tcp://h:1"},
      // A quote escaped inside a JSON string does not end the command it stands in.
      {R"({"cmd":"ntripsvr://Sq1a\"Sq1b@h:1/MP"})", R"({"cmd":"ntripsvr://***@h:1/MP"})"},
      {R"({"cmd":"ntripclt://u:Sq2a\"Sq2b@h:1/MP","n":"\\"})",
       R"({"cmd":"ntripclt://***@h:1/MP","n":"\\"})"},
      // A secret member's value is masked whole, whatever JSON value it is.
      {R"({"token":["Sj1a",{"v":"Sj1b"}],"n":"]"})", R"({"token":***,"n":"]"})"},
      {R"({"auth":{"password":"x"},"secret":{"v":"Sj2a","w":["}"]},"n":1})",
       R"({"auth":{"password":"***"},"secret":***,"n":1})"},
      {R"({"\u0070\u0061ssword":"Sj3a","\u00e9":"x"})",
       R"({"\u0070\u0061ssword":"***","\u00e9":"x"})"},
      // Query members in a fragment, and names written with escapes, as servers decode them.
      {"https://h/x#access_token=Sf1a&state=2", "https://h/x#access_token=***&state=2"},
      {"https://h/x?to%6Ben=Sf2a&%70wd=Sf2b&n=%41", "https://h/x?to%6Ben=***&%70wd=***&n=%41"},
      // A folded header line belongs to the Authorization line above it.
      {"GET /M HTTP/1.0\r\nAuthorization: Basic\r\n Sh1a\r\nX: y\r\n\r\n",
       "GET /M HTTP/1.0\r\nAuthorization: Basic\r\n ***\r\nX: y\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization: Basic\r\n\tSh2a\r\n\r\n",
       "GET /M HTTP/1.0\r\nAuthorization: ***\r\n\r\n"},
      // A quote or angle bracket glued inside a password or token is part of it for its
      // parser; only one at the edge of a word ends what it stands in.
      {"ntripclt://u:Sg1a'Sg1b@h:1/MP", "ntripclt://***@h:1/MP"},
      {"非法的命令行参数(ntripcltex://u:Sg2a\"Sg2b@h:1/MP)",
       "非法的命令行参数(ntripcltex://***@h:1/MP)"},
      {R"({"cmd":"ntripsvr://Sg3a<Sg3b@h:1/MP"})", R"({"cmd":"ntripsvr://***@h:1/MP"})"},
      {"dial u:Sg4a>Sg4b@h:1/MP failed", "dial ***@h:1/MP failed"},
      {"http://u:Sg5a'Sg5b@h/x?token=Sg5c'Sg5d&n=1", "http://***@h/x?token=***&n=1"},
      {R"({"a":"u:p@h:1/MP","b":"ntripsvr://h:1/M","c":'http://h/?token=t'})",
       R"({"a":"***@h:1/MP","b":"ntripsvr://h:1/M","c":'http://h/?token=***'})"},
      // A member is found as a JSON reader finds it: line ends may stand around its colon, and
      // a stray quote before the object, in prose, does not shift which quotes pair.
      {"{\"password\":\r\n  \"Sm1a\",\n\"key\"\n:\nSm1b}",
       "{\"password\":\r\n  \"***\",\n\"key\"\n:\n***}"},
      {R"(bad 5" in {"password":"Sm2a"})", R"(bad 5" in {"password":"***"})"},
      // A text kept in a JSON string is masked as whoever reads the string reads it: a
      // request's line ends written "\r\n", a JSON text's quotes "\"", an "@" as "\u0040",
      // and a string inside a string.
      {R"({"logindata":"GET /M HTTP/1.0\r\nAuthorization: Basic Se1a\r\n\r\n","n":1})",
       R"({"logindata":"GET /M HTTP/1.0\r\nAuthorization: Basic ***\r\n\r\n","n":1})"},
      {R"({"logindata":"SOURCE Se2a /MP\r\n\r\n"})", R"({"logindata":"SOURCE *** /MP\r\n\r\n"})"},
      {R"({"conf_templ":"{\"pass\":\"Se3a\",\"n\":1}"})",
       R"({"conf_templ":"{\"pass\":\"***\",\"n\":1}"})"},
      {R"({"cmd":"ntripsvr://Se4a\u0040h:1/MP"})", R"({"cmd":"ntripsvr://***\u0040h:1/MP"})"},
      {R"({"t":"{\"req\":\"GET / HTTP/1.0\\r\\nAuthorization: Basic Se5a\\r\\n\"}"})",
       R"({"t":"{\"req\":\"GET / HTTP/1.0\\r\\nAuthorization: Basic ***\\r\\n\"}"})"},
      {R"({"path":"C:\\new\\tab","n":"a\"b"})", R"({"path":"C:\\new\\tab","n":"a\"b"})"},
      // A header kept as a member or query value is the credential it carries.
      {R"({"Authorization":"Basic Sz1a","proxy-authorization":"Sz1b"})",
       R"({"Authorization":"***","proxy-authorization":"***"})"},
      {"https://h/x?authorization=Bearer%20Sz2a&n=1", "https://h/x?authorization=***&n=1"},
      // A quote beside a mask reads as it did beside the secret: the word after it stays.
      {"?pass=Sk1a:\"word\": n", "?pass=***\"word\": n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskCommandCredentials(c.text), c.want);
    // What is shown holds nothing left to mask.
    EXPECT_EQ(MaskCommandCredentials(c.want), c.want);
  }
}

TEST(SecretMask, RegisteredTextsMaskedOnceWhateverTheyHold) {
  struct Case {
    std::string secret, text, want;
  };
  const std::vector<Case> cases = {
      {"Rg7pw", "a Rg7pw b Rg7pw", "a *** b ***"},
      // A secret made of the mask's own character, or ending in it, cannot grow what it masks.
      {"**", "a **b", "a ***b"},
      {"x*", "ax*", "a***"},
      // A secret holding a quote or backslash is found as JSON writes it too.
      {"Rg\"8\\", R"({"v":"Rg\"8\\"})", R"({"v":"***"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    AddSecretText(c.secret);
    const std::string masked = MaskSecretValue(c.text);
    const std::string again = MaskSecretValue(masked);
    const std::string only = MaskSecretTexts(c.text);
    const std::string only_again = MaskSecretTexts(only);
    // Free text, which may be what a peer sent, is never searched for them.
    const std::string free = MaskCommandCredentials(c.text);
    const std::string sent = MaskValueCredentials(c.text);
    RemoveSecretText(c.secret);
    EXPECT_EQ(free, c.text);
    EXPECT_EQ(sent, c.text);
    EXPECT_EQ(masked, c.want);
    EXPECT_EQ(again, c.want);
    EXPECT_EQ(only, c.want);
    EXPECT_EQ(only_again, c.want);
  }
}

// A name is secret by the word that ends it, as a person reads it.
TEST(SecretMask, SecretNamesByTheirLastWord) {
  for (const char* name : {"password", "db_pass", "DB-PASSWD", "pwd", "api_token", "accessToken",
                           "token", "client_secret", "secret2", "api-key", "apiKey", "private_key",
                           "privatekey", "key", "credential", "authorization", "auth_v0",
                           "passwords", "pwds", "passwds", "api_keys", "privateKeys",
                           "passPhrase", "pass_phrase", "user_passwords"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"compass", "bypass_mode", "keyframe", "sort_key", "keymap",
                           "token_ttl", "publickey", "keyfields", "passenger", "id", "keys",
                           "sort_keys", "phrase", ""}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

// Names written as one word are secret by a secret word anywhere inside them; only the few
// common words that hold one by chance are harmless, and "key" or "auth" alone are no such word.
TEST(SecretMask, SecretWordsInsideNamesFailClosed) {
  for (const char* name :
       {"dbpass", "dbpassword", "DBPASSWORD", "adminpwd", "rootpassword", "mysqlpasswd", "userpass",
        "ftppass", "apitoken", "accesstoken", "authtoken", "clientsecret", "api_token_v2",
        "passwordHash", "privkey", "pwd_hash", "myPrivKey2",
        "credentialsFile"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"token_ttl", "compass", "bypass_mode", "passenger", "passage",
                           "passive_mode", "passthrough", "publickey", "keyfields",
                           "ntripclt-auth-url", "ntripclt-auth", "auth_port", "keymap"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
  for (const char* name : {"db_pass", "api_token", "password", "private_key", "bypass_password"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  EXPECT_EQ(MaskCommandCredentials(R"({"dbpassword":"Sn1a","apitoken":"Sn1b","compass":12})"),
            R"({"dbpassword":"***","apitoken":"***","compass":12})");
  EXPECT_EQ(MaskCommandCredentials("https://h/x?accesstoken=Sn2a&passive=1"),
            "https://h/x?accesstoken=***&passive=1");
}

// The names services give a credential in a URL (a shared-access signature, a pre-signed
// URL's signature and credential, a function key) mask their query values, in members split by
// "&" or ";"; the names and every other value stay. Members of JSON texts so named ("code" of a
// reply) are no credentials and stay shown.
TEST(SecretMask, CredentialsServicesPutInAURLQuery) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shared-access signature", "GET https://h.example/b/c?sv=2024&se=9&sig=Sq1a&sp=r failed",
       "GET https://h.example/b/c?sv=2024&se=9&sig=***&sp=r failed"},
      {"pre-signed URL",
       "https://h.example/o?X-Amz-Credential=Sq2a&X-Amz-Expires=60&X-Amz-Signature=Sq2b",
       "https://h.example/o?X-Amz-Credential=***&X-Amz-Expires=60&X-Amz-Signature=***"},
      {"signature and signed", "https://h.example/x?signature=Sq3a&n=1&signed=Sq3b",
       "https://h.example/x?signature=***&n=1&signed=***"},
      {"function key", "https://h.example/api/f?code=Sq4a&name=x",
       "https://h.example/api/f?code=***&name=x"},
      {"members split by semicolons", "https://h.example/x?a=1;token=Sq5a",
       "https://h.example/x?a=1;token=***"},
      {"a fragment's member", "https://h.example/x#n=1;sig=Sq6a",
       "https://h.example/x#n=1;sig=***"},
      {"names that only hold the words", "https://h.example/x?codec=h264&signal=3&design=a;b=2",
       "https://h.example/x?codec=h264&signal=3&design=a;b=2"},
      {"a reply's code", R"({"code":-1,"msg":"signed out"})", R"({"code":-1,"msg":"signed out"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskCommandCredentials(c.text), c.want);
    EXPECT_EQ(MaskSecretValue(c.text), c.want);
  }
}

// A command line names its credentials in a few common forms (a user and password after -u,
// a request header, an option or assignment named as a secret): each is masked as the line is
// shown or logged, and what names none is shown whole.
TEST(SecretMask, CredentialsOfACommandLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"user and password", "curl -s -u adm:Sc1a https://h.example/x",
       "curl -s -u adm:*** https://h.example/x"},
      {"long option", "fetch --user=adm:Sc2a --user adm:Sc2b x",
       "fetch --user=adm:*** --user adm:*** x"},
      {"quoted user", "curl -u 'adm:Sc3a Sc3b' x", "curl -u 'adm:***' x"},
      {"user right after -u", "curl -uadm:Sc8a -u'adm:Sc8b Sc8c' x",
       "curl -uadm:*** -u'adm:***' x"},
      {"proxy user", "curl -U adm:Sc9a --proxy-user=adm:Sc9b -Uadm:Sc9c x",
       "curl -U adm:*** --proxy-user=adm:*** -Uadm:*** x"},
      {"header", R"(curl -H 'Authorization: Bearer Sc4a' -H "Proxy-Authorization: Basic Sc4b" x)",
       R"(curl -H 'Authorization: Bearer ***' -H "Proxy-Authorization: Basic ***" x)"},
      {"header without quotes", "run --header=Authorization:Sc5a", "run --header=Authorization:***"},
      {"password option", "mysqldump --password=Sc6a --api-key=Sc6b db",
       "mysqldump --password=*** --api-key=*** db"},
      {"secret assignment", "DB_PASS=Sc7a PGPASSWORD='Sc7b x' prog", "DB_PASS=*** PGPASSWORD='***' prog"},
      {"secret option and its value after a blank",
       "mysql --password Sc10a -p db --api-key\tSc10b -passin 'pass:Sc10c x' x",
       "mysql --password *** -p db --api-key\t*** -passin '***' x"},
      {"secret header",
       R"(curl -H 'X-Api-Key: Sc11a' -H "X-Auth-Token: Sc11b" -HX-Api-Key:Sc11c x)",
       R"(curl -H 'X-Api-Key: ***' -H "X-Auth-Token: ***" -HX-Api-Key:*** x)"},
      {"secret header, long option",
       "wget --header=Private-Token:Sc12a --header 'X-Goog-Api-Key:Sc12b' x",
       "wget --header=Private-Token:*** --header 'X-Goog-Api-Key:***' x"},
      {"options named in quotes",
       R"(prog "--password" "Sc13a" '--api-key' Sc13b "-u" "adm:Sc13c" '--user' adm:Sc13d x)",
       R"(prog "--password" "***" '--api-key' *** "-u" "adm:***" '--user' adm:*** x)"},
      {"headers named in quotes", R"(curl "-H" "X-Api-Key: Sc14a" '--header' 'X-Auth-Token: Sc14b' x)",
       R"(curl "-H" "X-Api-Key: ***" '--header' 'X-Auth-Token: ***' x)"},
      {"options named in quotes as a JSON string escapes them",
       R"({"cmd":"prog \"--password\" \"Sc15a\" \"-u\" adm:Sc15b"})",
       R"({"cmd":"prog \"--password\" \"***\" \"-u\" adm:***"})"},
      {"quoted option last", R"(prog '-u')", R"(prog '-u')"},
      {"nothing secret", "tar -u -f a.tar --level=3 HOME=/h x -H 'Accept: text/plain' -U x",
       "tar -u -f a.tar --level=3 HOME=/h x -H 'Accept: text/plain' -U x"},
      {"nothing secret in options and headers",
       "run --keyframe 3 --passive x --header 'X-Request-Id: 7' -H Key-Map:us",
       "run --keyframe 3 --passive x --header 'X-Request-Id: 7' -H Key-Map:us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskCommandCredentials(c.text), c.want);
    EXPECT_EQ(MaskSecretValue(c.text), c.want);
  }
}

TEST(SecretMask, WholeValueSplitAsTheParsersSplitIt) {
  // A value that is one connect string may hold blanks in its password.
  EXPECT_EQ(MaskSecretValue("u:Sb9a Sb9x@h:1/MP"), "***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("Sc7a/Sc7x@h:1/MP"), "***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("h:1/MP"), "h:1/MP");
  EXPECT_EQ(MaskSecretValue("ntripsvr://Sb8a Sb8x@h:1/MP"), "ntripsvr://***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("x/y@u:pw@h:2101/MP"), "***@h:2101/MP");
  EXPECT_EQ(MaskSecretValue("***@h:2101/MP"), "***@h:2101/MP");
  EXPECT_EQ(MaskSecretValue("[55]:***@/"), "[55]:***@/");
  // Only a password that is the mask was masked already; one that ends in it is the writer's.
  EXPECT_EQ(MaskSecretValue("u:Sw4a:***@h:1/MP"), "***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("u:Sw5a x:***@h:1/MP"), "***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("Sw6a Sw6b=***@h:1/MP"), "***@h:1/MP");
  EXPECT_EQ(MaskSecretValue("ntripcltex://u:Sb7a Sb7x@h:1/MP"), "ntripcltex://***@h:1/MP");
}

// A password holding "/", "@" or ":" is split by the parsers where those stand, leaving the
// rest of it and its "@" after the first "/" or before the host: whatever the scheme, nothing
// of it shows, on its own or quoted in a text.
TEST(SecretMask, ConnectStringsWhosePasswordHoldsSeparators) {
  const std::vector<std::string> schemes = {"",      "ntrip://", "ntripclt://", "ntripcltex://",
                                            "ntripsvr://", "ntrip2svr://", "tcp://", "http://",
                                            "https://", "ws://", "wss://"};
  const std::vector<std::string> passwords = {"Qz1/Qz2", "Qz1@Qz2", "Qz1:Qz2", "Qz1%2FQz2",
                                              "Qz1/Qz2@Qz3/Qz4", "Qz1 Qz2/Qz3"};
  for (const std::string& scheme : schemes) {
    for (const std::string& user : {std::string("u:"), std::string(":"), std::string()}) {
      for (const std::string& pass : passwords) {
        for (const std::string& host : {std::string("h:1"), std::string("h")}) {
          if (host == "h" && (scheme.empty() || !scheme.starts_with("ntrip"))) continue;
          const std::string value = scheme + user + pass + "@" + host + "/MP";
          EXPECT_EQ(MaskSecretValue(value), scheme + "***@" + host + "/MP") << value;
          if (pass.find(' ') != std::string::npos) continue;
          const std::string text = MaskConfiguredText("dial \"" + value + "\" failed");
          EXPECT_EQ(text.find("Qz"), std::string::npos) << value << " -> " << text;
        }
      }
    }
  }
  // What holds no credentials is shown whole.
  for (const char* plain : {"http://h:1/x?mail=a@b.com", "user@example.com/path/x",
                                   "ntripclt://h:1/MP", "tcp://h:1"}) {
    EXPECT_EQ(MaskSecretValue(plain), plain);
    EXPECT_EQ(MaskConfiguredText(plain), plain);
  }
  // A whole value that is a URL: its password ends at the last "@" before its path.
  EXPECT_EQ(MaskSecretValue("http://du:Qz1@Qz2 x@h.invalid/d?apitoken=Qz3"),
            "http://***@h.invalid/d?apitoken=***");
}

TEST(SecretMask, SlicesOfRequestsNeverShowCredentials) {
  const std::string client = "GET /M HTTP/1.0\r\nauthorization: Basic " + kToken + "\r\n\r\n";
  struct Case {
    std::string text;
    std::size_t from, to;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SOURCE secret /MP1\r\n\r\n", 0, 22, "SOURCE *** /MP1\r\n\r\n"},
      {"source secret", 0, 13, "source ***"},
      // The parser reads any first line that begins with "SOURCE" and splits it at blanks:
      // what it would take as the password is masked, bytes glued to the word and a lone CR
      // inside the password included.
      {"SOURCE\xff\xff pw /MP1\r\n\r\n", 0, 21, "SOURCE\xff\xff *** /MP1\r\n\r\n"},
      {"SOURCE p\rw /MP1\r\n", 0, 18, "SOURCE *** /MP1\r\n"},
      {client, 0, client.size(), "GET /M HTTP/1.0\r\nauthorization: Basic ***\r\n\r\n"},
      // A slice that starts inside the token is still masked.
      {client, 45, client.size(), "***\r\n\r\n"},
      // A value cut before its blank is masked whole.
      {"GET /M HTTP/1.0\r\nAuthorization: Bas", 0, 35, "GET /M HTTP/1.0\r\nAuthorization: ***"},
      {"GET /M HTTP/1.0\r\n\r\n", 0, 19, "GET /M HTTP/1.0\r\n\r\n"},
      // The parser's lines end at CR LF only: a stray LF or CR inside the token is still the
      // token, and the whole of it is masked.
      {"GET /M HTTP/1.0\r\nAuthorization: Basic ab\ncd\r\n\r\n", 0, 47,
       "GET /M HTTP/1.0\r\nAuthorization: Basic ***\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization: Basic ab\rcd\r\n", 0, 45,
       "GET /M HTTP/1.0\r\nAuthorization: Basic ***\r\n"},
      {"GET /M HTTP/1.0\r\n Authorization\t: Basic ab\r\n", 0, 44,
       "GET /M HTTP/1.0\r\n Authorization\t: Basic ***\r\n"},
      // A line others would split at a stray LF is masked too.
      {"GET /M HTTP/1.0\r\nX: y\nAuthorization: Basic ab\r\n", 0, 47,
       "GET /M HTTP/1.0\r\nX: y\nAuthorization: Basic ***\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MaskedSlice(c.text, c.from, c.to), c.want);
    EXPECT_EQ(MaskedSlice(c.want, 0, c.want.size()), c.want);
  }
  EXPECT_EQ(MaskedHex("SOURCE p x", 0, 10), "534F55524345202A2A2A2078");
}

TEST(SecretMask, WithoutAuthorizationDropsWhatTheParserReads) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET /M HTTP/1.0\r\nAuthorization: Basic ab\r\nX: y\r\n\r\n",
       "GET /M HTTP/1.0\r\nX: y\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization : Basic ab\r\n\r\n", "GET /M HTTP/1.0\r\n\r\n"},
      {"GET /M HTTP/1.0\r\n AUTHORIZATION: Basic ab\r\n\r\n", "GET /M HTTP/1.0\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization: Basic ab\ncd\r\n\r\n", "GET /M HTTP/1.0\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nX: y\nAuthorization: Basic ab\r\nZ: 1\r\n",
       "GET /M HTTP/1.0\r\nZ: 1\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization: Basic ab", "GET /M HTTP/1.0\r\n"},
      {"GET /M HTTP/1.0\r\nX-Authorization: ab\r\n\r\n",
       "GET /M HTTP/1.0\r\nX-Authorization: ab\r\n\r\n"},
      {"GET /M HTTP/1.0\r\nAuthorization: Basic\r\n ab\r\n\tcd\r\nX: y\r\n\r\n",
       "GET /M HTTP/1.0\r\nX: y\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WithoutAuthorization(c.text), c.want);
  }
}

// A file name or URL made anew from a filled text at each use (it holds the time) is recorded at
// each use; however many are made, a text filled at the load (a topic a page shows for as long as
// the plug-in runs) keeps its secret masked, and the newest made texts stay masked too.
TEST(SecretMask, TextsMadeAtEachUseNeverPushOutThoseFilledAtTheLoad) {
  RecordFilledText("gnss/Mq7/rov", "gnss/***/rov");
  for (std::size_t i = 0; i <= 2 * kMaxFilledRecords; ++i) {
    RecordMadeText(Sprintf("/d/Mq7/%d.log", static_cast<int>(i)),
                   Sprintf("/d/***/%d.log", static_cast<int>(i)));
  }
  const int last = static_cast<int>(2 * kMaxFilledRecords);
  EXPECT_EQ(MaskSecretValue("gnss/Mq7/rov"), "gnss/***/rov");
  EXPECT_EQ(MaskConfiguredText("subscribe gnss/Mq7/rov: refused"), "subscribe gnss/***/rov: refused");
  EXPECT_EQ(MaskSecretValue(Sprintf("/d/Mq7/%d.log", last)), Sprintf("/d/***/%d.log", last));
}

// A process whose filled texts are all too short to be looked for inside others has made no
// index of them: texts and URLs are searched all the same, and the filled texts shown whole are
// still masked. In a process of its own, since no record is ever let go.
TEST(SecretMaskAlone, TextsSearchedWhenNoFilledTextIsLookedForInsideOthers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordFilledText("k3w", "***");
        RecordFilledText("q", "*");
        std::fprintf(stderr, "[%s] [%s] [%s] [%s]\n",
                     MaskFilledTexts("GET /k3w q HTTP/1.0").c_str(),
                     MaskFilledTexts("k3w").c_str(), MaskFilledUrl("http://h:2101/k3w").c_str(),
                     MaskFilledUrl("http://H:2101/%6B3w").c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr(
          "[GET /k3w * HTTP/1.0] [***] [http://h:2101/k3w] [http://H:2101/%6B3w]\n"));
}

// A filled text shorter than the texts searched for everywhere, holding fixed text around its
// short secret (a mount point "MP" + secret), is specific enough to be masked inside a longer
// line a plug-in makes of it (a client's "user@host/MP..."); one that is its secret alone
// stays masked only where it is shown whole, since its few bytes could be any word. Either is
// part of a longer word only where that word is shown.
TEST(SecretMask, AShortFilledTextWithFixedTextIsMaskedInsideLongerLines) {
  RecordFilledText("MPk3v", "MP***");
  RecordFilledText("k3w", "***");
  struct Case {
    const char* name;
    std::string shown, want;
  };
  const std::vector<Case> cases = {
      {"client name", MaskConfiguredText("[3]u:***@127.0.0.1:2101/MPk3v"),
       "[3]u:***@127.0.0.1:2101/MP***"},
      {"request line", MaskConfiguredText("GET /MPk3v HTTP/1.0"), "GET /MP*** HTTP/1.0"},
      {"whole", MaskSecretValue("MPk3v"), "MP***"},
      {"secret alone, whole", MaskSecretValue("k3w"), "***"},
      {"secret alone, inside a line", MaskConfiguredText("GET /k3w HTTP/1.0"), "GET /k3w HTTP/1.0"},
      // Its few bytes inside a longer word are that word's own ("MSM7" for a filled "M7").
      {"inside longer words", MaskConfiguredText("GPS xMPk3v MPk3v9 MPk3v_a"),
       "GPS xMPk3v MPk3v9 MP***_a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, c.want);
  }
}

// A connect string filled whole is shown in pieces by what dials it: its user in a client's
// name, its mount point in a request line or an upload's status, its host in a dial error. Each
// piece holding a short filled secret is masked inside those lines, whichever kind of connect
// string and wherever in it the secret was filled; the pieces without it are shown.
TEST(SecretMask, PiecesOfAFilledConnectStringAreMaskedWhereShown) {
  struct Case {
    const char* name;
    std::string filled, shown;     // the connect string as filled and as recorded
    std::vector<std::string> lines;  // what a client, upload or channel shows of it
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"client mount point", "ntripclt://u:pw@127.0.0.1:2101/MPq1x", "ntripclt://u:pw@127.0.0.1:2101/MP***",
       {"[7]u:***@127.0.0.1:2101/MPq1x", "GET /MPq1x HTTP/1.0", "mount point MPq1x refused"},
       "q1x"},
      {"client user", "ntripclt://opq2x:pw@127.0.0.1:2101/MP",
       "ntripclt://op***:pw@127.0.0.1:2101/MP", {"[7]opq2x:***@127.0.0.1:2101/MP"}, "q2x"},
      {"client password", "ntripclt://u:paq3x@127.0.0.1:2101/MP",
       "ntripclt://u:pa***@127.0.0.1:2101/MP", {"password paq3x refused"}, "q3x"},
      {"upload mount point and password", "ntripsvr://pwq4x@127.0.0.1:2101/Nq4x",
       "ntripsvr://pw***@127.0.0.1:2101/N***",
       {"SOURCE *** /Nq4x", "[7]***:127.0.0.1:2101/Nq4x", "mountpoint Nq4x"}, "q4x"},
      {"upload without its scheme", "pwq5x@127.0.0.1:2101/Nq5x", "pw***@127.0.0.1:2101/N***",
       {"\"mountpoint\":\"Nq5x\""}, "q5x"},
      {"NTRIP 2.0 upload", "ntrip2svr://uq6x:pwq6x@127.0.0.1:2101/Mq6x;x",
       "ntrip2svr://u***:pw***@127.0.0.1:2101/M***;x",
       {"POST /Mq6x HTTP/1.1", "[7]uq6x:***@127.0.0.1:2101/Mq6x"}, "q6x"},
      {"host of a dial error", "ntripclt://u:pw@hq7x.example:2101/MP",
       "ntripclt://u:pw@h***.example:2101/MP", {"dial tcp hq7x.example:2101: refused"}, "q7x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFilledText(c.filled, c.shown);
    for (const std::string& line : c.lines) {
      const std::string shown = MaskConfiguredText(line);
      EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
      EXPECT_NE(shown.find("***"), std::string::npos) << shown;
    }
  }
  // The pieces without the secret stay shown wherever they stand.
  EXPECT_EQ(MaskConfiguredText("GET /MP HTTP/1.0 from 127.0.0.1:2101"),
            "GET /MP HTTP/1.0 from 127.0.0.1:2101");
}

// A connect string filled whole from a secret is masked whole and its pieces where a client
// shows them, but the name of its kind is what every connect string of that kind starts with:
// it is no secret of this one, and other connect strings keep it shown.
TEST(SecretMask, TheSchemeOfAConnectStringFilledWholeIsNoSecret) {
  const std::string filled = "ntripcltex://u:pw@caster9.example:2101/MPx";
  RecordFilledText(filled, "***");
  EXPECT_EQ(MaskSecretValue(filled), "***");
  EXPECT_EQ(MaskConfiguredText("dial tcp caster9.example:2101: refused"),
            "dial tcp ***:2101: refused");
  EXPECT_EQ(MaskConfiguredText("dial ntripcltex://other.example:2101/X"),
            "dial ntripcltex://other.example:2101/X");
}

// The filled texts are found in a line through an index; what is masked must be exactly what
// looking for every record in turn masks (longest first, places taken stay taken, a short text
// that is its secret alone looked for only whole, one continuing a word left as that word's),
// over random records that overlap, hold one another, are shorter than the index's keys, repeat
// one byte, hold bytes of UTF-8 or above 0x7f, and are recorded again with another shown form.
TEST(SecretMask, FilledTextsFoundInALineAsByLookingForEach) {
  // Records outlive a test: a repeated run takes bytes no earlier run recorded.
  static int run = 0;
  const int n = run++ % 13;
  const std::string bytes = {static_cast<char>('A' + 2 * n), static_cast<char>('B' + 2 * n),
                             static_cast<char>(0x80 + 9 * n), static_cast<char>(0x81 + 9 * n),
                             static_cast<char>(0x82 + 9 * n), static_cast<char>(0xff - n)};
  std::mt19937 rng(20261218);
  const auto random_text = [&](std::size_t max) {
    std::string t(std::uniform_int_distribution<std::size_t>(1, max)(rng), ' ');
    for (char& c : t) c = bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng)];
    return t;
  };
  struct Shown {
    std::string shown;
    bool specific;
  };
  std::map<std::string, Shown, std::function<bool(const std::string&, const std::string&)>> records(
      [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
      });
  const auto naive = [&](const std::string& line) {
    if (auto whole = records.find(line); whole != records.end()) return whole->second.shown;
    struct Place {
      std::size_t from, to;
      const std::string* shown;
    };
    std::vector<Place> places;
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const auto& [filled, r] : records) {
      const bool short_text = filled.size() < kMinRegisteredSecretBytes;
      if (short_text && !r.specific) continue;
      for (std::size_t at = 0; at + filled.size() <= line.size(); ++at) {
        const std::size_t to = at + filled.size();
        if (line.compare(at, filled.size(), filled) != 0) continue;
        if (short_text && ((at > 0 && word(line[at - 1]) && word(filled.front())) ||
                           (to < line.size() && word(line[to]) && word(filled.back())))) {
          continue;
        }
        if (std::none_of(places.begin(), places.end(),
                         [&](const Place& p) { return at < p.to && p.from < to; })) {
          places.push_back({at, to, &r.shown});
        }
      }
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.from < b.from; });
    std::string out;
    std::size_t at = 0;
    for (const Place& p : places) {
      out += line.substr(at, p.from - at) + *p.shown;
      at = p.to;
    }
    return out + line.substr(at);
  };
  std::vector<std::string> texts;
  for (int round = 0; round < 300; ++round) {
    // A new text, or one recorded before recorded again (a variable changed).
    std::string filled = texts.empty() || round % 4 != 0
                             ? (round % 7 == 0 ? std::string(1 + round % 9, bytes[0]) : random_text(9))
                             : texts[rng() % texts.size()];
    if (round % 5 == 0 && !texts.empty()) filled = texts[rng() % texts.size()] + random_text(2);
    if (round % 11 == 0 && !texts.empty()) filled = random_text(2) + texts[rng() % texts.size()];
    if (filled.size() < 2) filled += random_text(1);
    const bool specific = rng() % 2 == 0;
    const std::string shown = specific ? filled.substr(0, 1) + "***" : "***";
    RecordFilledText(filled, shown);
    records[filled] = {shown, specific};
    texts.push_back(filled);
    for (int l = 0; l < 20; ++l) {
      std::string line;
      while (line.size() < 40) {
        line += rng() % 2 == 0 ? texts[rng() % texts.size()] : random_text(3);
      }
      if (l == 0) line = texts[rng() % texts.size()];
      ASSERT_EQ(MaskFilledTexts(line), naive(line)) << "round " << round << " line " << l;
    }
  }
}

}  // namespace
}  // namespace foundation
