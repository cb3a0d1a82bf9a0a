// SPDX-License-Identifier: Apache-2.0
#include "reply.h"

#include <utility>

namespace zelvo::lumet::raxas::host::serve {

Response Reply::answer(http::status status, std::string_view type, std::string body) const {
  Response response{status, version};
  response.set(http::field::server, "raxas-host");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

Response Reply::error(http::status status, std::string_view text) const {
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(http::obsolete_reason(status)) + ": " + std::string(text) + "\n";
  return answer(status, "text/plain; charset=utf-8", std::move(body));
}

Response Reply::notAllowed(std::string_view allow) const {
  Response response = error(http::status::method_not_allowed, "method not allowed");
  response.set(http::field::allow, allow);
  return response;
}

}  // namespace zelvo::lumet::raxas::host::serve
