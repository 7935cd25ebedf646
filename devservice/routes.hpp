// The route handlers: the bridge's four exchanges, the management page and
// its two endpoints, and the control API under /control/.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace velnor::dev {

class State;

// Records the request (unless it is the service's own: /control/ and
// /api/dev/), then plays its scripted answer or answers it normally.
void handle(State& state, const httplib::Request& req, httplib::Response& res);

}  // namespace velnor::dev
