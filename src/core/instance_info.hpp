#pragma once
#include "remote.pb.h"

namespace vantro {

// Changes the state of a viewer or controller record. Setting the current
// state again changes nothing; entering CONNECTED records the wall-clock time
// in connected_since, any other state clears it.
void set_status(proto::grpc::InstanceInfo& info, proto::grpc::InstanceState state);

}  // namespace vantro
