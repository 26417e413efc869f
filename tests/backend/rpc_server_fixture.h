#pragma once
// Starts loopback RPC servers (our qd_rpc_server program) for a test process
// and stops them by process id, always, with bounded waits.
#include <string>

#include "ggml-backend.h"
#include <sys/types.h>
#include <vector>

class RpcServers {
public:
    // Starts n servers on free 127.0.0.1 ports; false (with a reason) when a
    // server did not come up in time.
    bool start(int n, std::string* error);
    void stop();
    ~RpcServers() { stop(); }

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    std::string list() const;

    // The registered backend devices whose description is one of the
    // endpoints, in endpoint order; empty until the servers are added as
    // RPC devices.
    std::vector<ggml_backend_dev_t> devices() const;

private:
    std::vector<pid_t> pids_;
    std::vector<std::string> endpoints_;
};
