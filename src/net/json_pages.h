#pragma once
// The status pages: HTML pages whose script builds a table from JSON texts embedded as
// JavaScript string literals (escaped so that no text can leave its literal). The record page
// shows one JSON object as caption/value rows; the table page a JSON array as rows.
#include <string>
#include <string_view>

#include "foundation/super_value.h"
#include "net/http_server.h"

namespace net {

// The text inside a double-quoted JavaScript string literal, quotes included, safe inside a
// <script> element of an HTML page.
std::string JsStringLiteral(std::string_view s);

// The pages as texts (what the writers below send).
std::string JSON2TableRecPage(std::string_view captions, std::string_view record);
std::string JSON2TablePage(std::string_view captions, std::string_view rows, std::string_view css);

// Record page: captions a JSON object text from member name to caption, record a JSON object
// text.
void JSON2TableRec(HttpResponseWriter* w, std::string_view captions, std::string_view record);
// Table page: captions as above (2 characters or fewer means none), rows a JSON array text.
void JSON2Table(HttpResponseWriter* w, std::string_view captions, std::string_view rows);
// As JSON2Table, with one "td.title-<id>{...}" rule per column item ("id", optional "width")
// and the captions passed only when longer than 10 bytes.
void JSON2TableEx(HttpResponseWriter* w, std::string_view captions, std::string_view rows,
                  const foundation::SuperValue& columns);

}  // namespace net
