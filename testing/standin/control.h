#pragma once

#include <string>
#include <string_view>

#include "standin/standin.h"

namespace kelvo::standin {

// One command of the program's --control channel (a line on standard input), answered with
// one line of JSON: {"ok": true, "value": ...} or {"ok": false, "error": "..."}. It lets a test
// that runs the program in a child process do what in-process tests do through the members:
//
//   expire-session EMAIL            every access and refresh token of the account refused
//   fault METHOD PATH STATUS [N]    the next N (default 1) requests answer STATUS
//   delay METHOD PATH MS [N]        the next N requests wait MS milliseconds first
//   gate METHOD PATH NAME [N]       the next N requests wait at gate NAME (Fault::gate)
//   open-gate NAME                  lets them, and every later one, through
//   gate-arrivals NAME              number of requests that reached the gate
//   clear-faults
//   files EMAIL                     {path: {"sha256", "size"}}
//   file EMAIL PATH                 the stored bytes as text (null when absent)
//   html-pages EMAIL | site-pages EMAIL | sources EMAIL   {path: content}
//   subdomain EMAIL | custom-domain EMAIL                 text or null
//   publish-count EMAIL | build-count EMAIL               number
//   requests [METHOD PATH]          ["METHOD path", ...] since the last clear-requests
//   clear-requests
//
// Words are separated by single spaces; an email or path cannot hold one.
std::string control_reply(StandIn& service, std::string_view line);

}  // namespace kelvo::standin
