#pragma once
// Secrets masked in a whole reply body as its kind of text is built, so that no markup is
// taken for part of a secret and no secret hides behind markup. A page shows configured
// values as they are; this is what stands between them and whoever reads the page.
#include <string>
#include <string_view>

namespace foundation {

// The body with every secret in it masked, read as what it is:
// - a JSON document (whatever its type says, after a byte order mark too): each string,
//   member names included, masked as a whole value (MaskSecretValue), and each string under a
//   secret member name (IsSecretName), at any depth, shown as "***"; numbers, literals, layout
//   and every unchanged string stay byte for byte; a body of a JSON type that is no JSON
//   document is read as a script is;
// - HTML (a type naming html, or a body beginning with a tag): each text between tags, each
//   comment, script and attribute value masked as free text (MaskCommandCredentials), an
//   event handler's or "javascript:" link's code as a script, a form field's value (an
//   input's "value", a text area's text) as a whole value, or as "***" when the field is
//   named as a secret ("name" or "id") or is a password field; tag and attribute names stay;
// - a script (a type naming javascript or ecmascript) as a script element's content is: each
//   string literal masked as a whole value, the code around them as free text;
// - any other text: masked as free text.
// A body of a binary type (image, audio, video, font, octet-stream, archives, PDF) comes back
// as it is. content_type is the reply's Content-Type header, parameters allowed, or empty.
std::string MaskPageBody(std::string_view body, std::string_view content_type);

}  // namespace foundation
