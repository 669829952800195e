#pragma once
// Registration of the two services' methods on the router.
#include <memory>

#include "server/call_reactor.hpp"

namespace vantro {

class VantroServer;

inline constexpr const char* kViewerService = "/proto.grpc.RemoteViewer/";
inline constexpr const char* kControllerService = "/proto.grpc.RemoteController/";

void add_viewer_routes(Router& router, std::shared_ptr<VantroServer> server);
void add_controller_routes(Router& router, std::shared_ptr<VantroServer> server);
// The audio graph calls of the controller service.
void add_controller_graph_routes(Router& router, std::shared_ptr<VantroServer> server);
// The calls that describe a session's graph and take it apart.
void add_controller_session_routes(Router& router, std::shared_ptr<VantroServer> server);

}  // namespace vantro
