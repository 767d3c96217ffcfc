// api/query.h - percent-encoding of query values.
//
//   encode_query_value("blog/post one.html")  -> "blog%2Fpost%20one.html"
//
// Every byte of the UTF-8 text except the unreserved characters (A-Z a-z 0-9 - . _ ~)
// becomes "%" and two upper-case hex digits: a blank is "%20" (never "+"), "/" is "%2F",
// each byte of a non-ASCII character is escaped on its own. Nothing else changes.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_client::api::client {

std::string encode_query_value(std::string_view value);

}  // namespace kelvo_client::api::client
