// SPDX-License-Identifier: Apache-2.0
#pragma once

// How raxas-host serve frames its answers. A Reply is made once from a
// request (its HTTP version, and whether the connection stays open after the
// answer); every answer to that request is made from it and carries the
// headers that every answer of the server carries (its name, the
// Content-Security-Policy, no sniffing, no caching).
//
//   const Reply reply = Reply::To(request);
//   return reply.answer(http::status::ok, "application/json", body);
//   return reply.error(http::status::not_found, "nothing here");
//   return Reply::Closing().error(http::status::bad_request, "the request is not valid HTTP/1.1");
//
// Thread affinity: none; values and functions of their arguments.

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace zelvo::lumet::raxas::host::serve {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// HTTP/1.1, as Beast numbers versions (major * 10 + minor).
inline constexpr unsigned kHttp11 = 11;

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Reply {
  unsigned version = kHttp11;
  bool keepAlive = false;

  // The reply context of `request`: its version, and keep-alive as it asks.
  static Reply To(const Request& request) { return {request.version(), request.keep_alive()}; }
  // For a request that could not be read (its version is not known): HTTP/1.1,
  // and the connection closes after the answer.
  static Reply Closing() { return {kHttp11, false}; }
  // The same, but the connection closes after the answer.
  Reply closing() const { return {version, false}; }

  // An answer with a body of `type`.
  Response answer(http::status status, std::string_view type, std::string body) const;
  // An error answer: "404 Not Found: TEXT" as plain text.
  Response error(http::status status, std::string_view text) const;
  // 405, with what the resource allows.
  Response notAllowed(std::string_view allow) const;
};

}  // namespace zelvo::lumet::raxas::host::serve
