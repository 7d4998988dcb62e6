#pragma once
// The one masker of secrets in texts shown to people: pages, log lines, error texts, trace
// records. Every rule finds where secrets lie in the text as it came; the places are masked
// together, so no rule depends on what another one did. Safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// A text with every secret in it shown as "***":
// - the credentials of channel commands and URLs ("user:password@", source passwords
//   "password@", RSA private keys), also of commands wrapped in others
//   ("nmeagetter://ntripsvr://...") or written inside JSON or an error text;
// - connect strings written without their scheme ("user:pass@host:port/MP") standing as a word
//   in prose, split as the NTRIP parsers split them (a word ends at a blank or at a quote or
//   angle bracket around it; one glued between two characters, or a quote escaped inside a
//   JSON string, is part of the word, as in "pa'ss");
// - values of query members (a fragment's too, names read with their escapes decoded) and of
//   JSON members whose names are secret (IsSecretName), a list or object whole; query members
//   are those after "?", "&", "#" or ";", secret by IsSecretName or by a last word services
//   name a credential in a URL by ("sig", "signature", "signed", "credential", "code");
// - the credentials of a command line in their common forms: the password after "-u" or
//   "--user" ("-u adm:PW"), the values of "Authorization" and "Proxy-Authorization" headers
//   given on it ("-H 'Authorization: Bearer TK'"), and the value of an option or assignment
//   whose name is secret ("--password=PW", "DB_PASS=PW");
// - the password of a first line shaped "SOURCE pass /MP" and the value of an "Authorization"
//   header line (with the lines folded onto it) after its scheme word, as the request parser
//   reads them, also of a request kept in a JSON string;
// - each of these in a text kept in a JSON string, read with its escapes read ("\r\n" a line
//   end, "\"" a quote), a string inside a string too.
// Texts without secrets come back unchanged, and so does every text it returns: whatever the
// masked text itself shows as a secret (a mask moves where a connect string splits) is masked
// too, and a secret beside a mask joins it.
std::string MaskCommandCredentials(std::string_view text);
// The bytes of text[from, to) masked as the whole text is: a slice cut inside a secret is
// masked too.
std::string MaskCommandCredentials(std::string_view text, std::size_t from, std::size_t to);

// A configured value (a member's text, an entry's id, a topic, a URL) as a page or a log shows
// it: its credentials masked as MaskValueCredentials does, and the texts registered with
// AddSecretText (values filled in from secret application variables) masked within it. Every
// place that writes a configured value for people to read goes through this; texts a peer
// sent never do, so that no reply depends on whether a peer's text equals a secret.
std::string MaskSecretValue(std::string_view value);
// A text that quotes configured values among other words (an error text naming a command, a
// request this system sends, data posted on): its credentials masked as MaskCommandCredentials
// does, and the registered texts within it. Not for texts a peer sent, as MaskSecretValue.
std::string MaskConfiguredText(std::string_view text);
// A whole value's credentials as its parsers split them: as MaskCommandCredentials, and besides
// a value that is a connect string without its scheme has all the NTRIP parsers take as its
// credentials masked, blanks included. Nothing registered is searched: fit for what a peer sent.
std::string MaskValueCredentials(std::string_view value);

// A slice of request bytes, masked as the slice above, besides the password of any first line
// the request parser reads as a "SOURCE" line, whatever its shape.
std::string MaskedSlice(std::string_view text, std::size_t from, std::size_t to);
// Upper-case hex of MaskedSlice.
std::string MaskedHex(std::string_view text, std::size_t from, std::size_t to);

// A request text without the header lines that carry credentials, chosen by the rule that
// masks them: each goes whole, with its CR LF.
std::string WithoutAuthorization(std::string_view text);

// Texts masked within configured values shown (MaskSecretValue, MaskConfiguredText): values
// put into configurations from elsewhere (application variables marked secret), which no name
// or split gives away. Never searched for in what a peer sent, nor in whole log lines. Each Add
// is undone by one Remove of the same text.
void AddSecretText(const std::string& text);
void RemoveSecretText(const std::string& text);
// The registered texts alone masked in text, and whether any is registered (one atomic load).
std::string MaskSecretTexts(std::string text);
bool AnySecretTexts();

// Secret texts too short to search for ("2101" could be any port): masked only inside the texts a
// filler put them into (RecordFilledText), never searched for elsewhere. Each Add is undone by
// one Remove of the same text.
void AddFilledOnlySecret(const std::string& text);
void RemoveFilledOnlySecret(const std::string& text);
bool IsFilledOnlySecret(std::string_view text);
// A text a filler made (filled) beside itself with every filled-only secret it put in shown as
// "***" (shown). MaskSecretValue, MaskConfiguredText and ShownUrl show `shown` for `filled`
// where a text they are given is `filled` whole or holds it, unless `filled` is shorter than
// kMinRegisteredSecretBytes and nothing but secrets (`shown` is "***"): a text with fixed text
// around its secret ("MP2101") is looked for inside longer ones at any length, where it does not
// continue a word ("MP2101" in "XMP2101" is that word's own). Each piece of `filled` between
// the separators a connect string or URL is split at ("/ @ : ; ? & = #", blanks) that holds
// secret bytes is recorded with it, shown the same way, since what dials a connect string
// shows such pieces of it (a mount point in a request line, a user in a name). Records outlive
// the secrets (what was filled in stays in the texts made); the newest kMaxFilledRecords
// distinct texts are kept.
void RecordFilledText(std::string filled, std::string shown);
// text[from, to) as a filler shows it, each run of the bytes flagged in secret (one flag a byte
// of text) as one "***".
std::string ShownSecretBytes(std::string_view text, const std::vector<bool>& secret,
                             std::size_t from, std::size_t to);
// The same for a text made anew at each use of a recorded one (a file name or URL holding the
// time): the newest 1024 such texts are kept apart from those recorded as filled, so that a text
// made every second never pushes out a topic filled at the load.
void RecordMadeText(std::string filled, std::string shown);
// The shown form recorded for a whole filled text, for a filler that makes a text of it.
std::optional<std::string> ShownFilledText(std::string_view filled);
// The recorded filled texts within text shown as recorded; text unchanged when none is.
std::string MaskFilledTexts(std::string_view text);
// The same for a URL, whose filled texts are also found where it is written with escapes or in
// another case than filled ("%51v6", "HTTPS://H/"): such a URL is shown decoded, those masked.
std::string MaskFilledUrl(std::string_view url);
inline constexpr std::size_t kMaxFilledRecords = 4096;

// Whether a member or query name marks its value as secret, so that it is masked wherever it is
// shown. Read as words ("db_pass", "apiKey", "access-token") by its last word: "pass",
// "password", "passwd", "pwd", "secret", "token", "credential", "authorization", or "key" alone
// or after what names a secret key ("api_key", "private_key"); besides the gateway's fixed
// "auth_v0". Failing closed, also any name holding "pass", "pwd", "secret", "token",
// "credential", "privkey", "privatekey" or "apikey" inside a word ("dbpassword", "apitoken",
// "pwd_hash"), unless that word is one of a few that hold it by chance ("compass",
// "bypass_mode", "passenger", "token_ttl"). "key" and "auth" alone mark nothing ("keymap",
// "publickey", "ntripclt-auth-url").
bool IsSecretName(std::string_view name);
// A registered text (AddSecretText) is masked inside every value shown, so short ones are never
// registered: "2101" would mask every port of that number.
inline constexpr std::size_t kMinRegisteredSecretBytes = 6;

}  // namespace foundation
