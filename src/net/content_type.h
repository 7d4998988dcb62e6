#pragma once
// Content types of replies: by file-name extension, and by sniffing the first bytes of a body
// (at most 512 are looked at) the way browsers do.
#include <string>
#include <string_view>

namespace net {

// The type for an extension with its dot (".html"), case-insensitive; empty when unknown.
std::string TypeByExtension(std::string_view ext);

// Always gives a type: "application/octet-stream" when nothing more specific fits.
std::string DetectContentType(std::string_view data);

}  // namespace net
