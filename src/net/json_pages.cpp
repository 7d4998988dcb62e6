/*
 * Joins constant HTML, CSS and script fragments with JSON texts into complete pages and sends them
 * through a response writer. The data gets no markup here: it travels as JavaScript string
 * literals, and the page's script parses it and builds the table once the browser has loaded the
 * document. The order of the fragments matters, because the head fragment leaves its element open
 * for styles and scripts, and the tail closes it and adds the div that receives the table.
 */
#include "net/json_pages.h"

#include <boost/beast/http/field.hpp>

#include "foundation/text.h"

namespace net {
namespace {

constexpr std::string_view kHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
    "<title></title>\n";

constexpr std::string_view kRecordStyle =
    "<style type=\"text/css\">\n"
    "table{padding:0;margin:0;border-collapse:collapse;}\n"
    "td{padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;border-bottom:1px solid #f0f0f0;}\n"
    "td.title{text-align:right;background:#f0f0f0;border-bottom:none;}\n"
    "</style>\n";

// Has no closing style tag, so that JSON2TablePage can append column rules to the same element;
// whoever uses it must close it.
constexpr std::string_view kTableStyleStart =
    "<style type=\"text/css\">\n"
    "table{padding:0;margin:0;border-collapse:collapse;}\n"
    "td{padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;border:1px solid #009999;}\n"
    "td.title{text-align:center;background:#f0f0f0;}\n";

// Shared helpers of both pages: a text of any JSON value, and cell creation.
constexpr std::string_view kCommonScript =
    "<script type=\"text/javascript\">\n"
    "function cellText(v){if(v===undefined||v===null)return \"\";"
    "if(typeof v===\"object\")return JSON.stringify(v);return String(v);}\n"
    "function addCell(tr,text,cls){var td=document.createElement(\"td\");"
    "if(cls)td.className=cls;td.appendChild(document.createTextNode(text));tr.appendChild(td);}\n"
    "function parseCaptions(t){return t.length>2?JSON.parse(t):null;}\n"
    "</script>\n";

// Captions are looked up by member name; a missing, empty or non-string caption falls back to the
// name itself.
constexpr std::string_view kRecordScript =
    "window.onload=function(){\n"
    "var rec=JSON.parse(confJson);var cap=parseCaptions(confTitle);\n"
    "var table=document.createElement(\"table\");\n"
    "for(var k in rec){var tr=document.createElement(\"tr\");\n"
    "var c=(cap&&typeof cap[k]===\"string\"&&cap[k].length>0)?cap[k]:k;\n"
    "addCell(tr,c,\"title\");addCell(tr,cellText(rec[k]),\"\");table.appendChild(tr);}\n"
    "document.getElementById(\"data\").appendChild(table);};\n";

// With captions, their keys fix the columns and their order, and row members without a caption are
// not shown. Without captions the first row's members do this, so a member that first appears in a
// later row is left out. Only captioned headers get the class made of "title-" and the key, which
// the rules from JSON2TableEx select.
constexpr std::string_view kTableScript =
    "window.onload=function(){\n"
    "var rows=JSON.parse(confRows);var cap=parseCaptions(confTitle);\n"
    "var table=document.createElement(\"table\");var cols=[];\n"
    "if(cap){var tr=document.createElement(\"tr\");\n"
    "for(var k in cap){cols.push(k);addCell(tr,cellText(cap[k]),\"title title-\"+k);}\n"
    "table.appendChild(tr);}\n"
    "for(var i=0;i<rows.length;i++){var row=rows[i];\n"
    "if(!cap&&i===0){var hr=document.createElement(\"tr\");\n"
    "for(var n in row){cols.push(n);addCell(hr,n,\"title\");}table.appendChild(hr);}\n"
    "var tr2=document.createElement(\"tr\");\n"
    "for(var j=0;j<cols.length;j++){addCell(tr2,cellText(row[cols[j]]),\"\");}\n"
    "table.appendChild(tr2);}\n"
    "document.getElementById(\"data\").appendChild(table);};\n";

constexpr std::string_view kTail =
    "</head>\n"
    "<body>\n"
    "<div id=\"data\"></div>\n"
    "</body>\n"
    "</html>\n";

void SendHtml(HttpResponseWriter* w, const std::string& page) {
  if (w == nullptr) return;
  w->Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  w->Write(page);
}

}  // namespace

std::string JsStringLiteral(std::string_view s) {
  // The helper's text comes without quotes, so callers must not add their own.
  return "\"" + foundation::ScriptStringText(s) + "\"";
}

std::string JSON2TableRecPage(std::string_view captions, std::string_view record) {
  std::string page(kHead);
  page += kRecordStyle;
  page += kCommonScript;
  page += "<script type=\"text/javascript\">\n";
  page += "var confJson=" + JsStringLiteral(record) + ";\n";
  page += "var confTitle=" + JsStringLiteral(captions) + ";\n";
  page += kRecordScript;
  page += "</script>\n";
  page += kTail;
  return page;
}

std::string JSON2TablePage(std::string_view captions, std::string_view rows, std::string_view css) {
  std::string page(kHead);
  page += kTableStyleStart;
  page += css;
  page += "</style>\n";
  page += kCommonScript;
  page += "<script type=\"text/javascript\">\n";
  page += "var confRows=" + JsStringLiteral(rows) + ";\n";
  page += "var confTitle=" + JsStringLiteral(captions) + ";\n";
  page += kTableScript;
  page += "</script>\n";
  page += kTail;
  return page;
}

void JSON2TableRec(HttpResponseWriter* w, std::string_view captions, std::string_view record) {
  SendHtml(w, JSON2TableRecPage(captions, record));
}

void JSON2Table(HttpResponseWriter* w, std::string_view captions, std::string_view rows) {
  SendHtml(w, JSON2TablePage(captions, rows, ""));
}

void JSON2TableEx(HttpResponseWriter* w, std::string_view captions, std::string_view rows,
                  const foundation::SuperValue& columns) {
  std::string css;
  if (columns) {
    columns.Range([&css](std::string_view, const foundation::SuperValue& item) {
      // An item with id "name" and width "80px" gives
      // td.title-name{max-width:80px;min-width:80px;}, and one without a width gives an empty
      // rule.
      css += "td.title-" + item.StringByName("id", "") + "{";
      item.CheckExistsStrFunc("width", [&css](const std::string& width) {
        css += "max-width:" + width + ";min-width:" + width + ";";
      });
      css += "}\n";
      return true;
    });
  }
  // {"a":"b"} has 9 bytes and is dropped, while {"id":"No"} has 11 and is kept. Dropped captions
  // reach the script as an empty text, so the headers come from the first row.
  SendHtml(w, JSON2TablePage(captions.size() > 10 ? captions : std::string_view(), rows, css));
}

}  // namespace net
