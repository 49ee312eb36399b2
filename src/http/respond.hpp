#pragma once
// The single place where errors become HTTP statuses, and the writers every handler uses
// for JSON and plain-text answers.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/response.hpp"

namespace evenko::http {

// Content-Type "application/json", the status, then the JSON text and a line break.
void sendJSON(Response& res, int status, const boost::json::value& v);
// The same for a body already written as JSON text (a large answer built without a tree).
void sendJSONText(Response& res, int status, std::string json);
// The status chosen by statusFor and the body {"error": full text}.
void sendError(Response& res, const Error& err);
// The first rule that holds decides (JSON decoding and body size, missing cookie,
// then the domain kinds); anything unrecognised is 500.
int statusFor(const Error& err);

// A plain-text error like the standard library's: "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line break.
void sendText(Response& res, int status, std::string_view text);
// 404 "404 page not found".
void notFound(Response& res);

// The standard reason phrase ("OK", "Not Found"); empty for unknown codes.
std::string_view reasonPhrase(int status);

}  // namespace evenko::http
