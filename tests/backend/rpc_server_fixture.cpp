/*
 * Launches RPC server programs as child processes on loopback ports and records a server only once
 * its port accepts a connection. start picks a port, forks and execs the program, then polls both
 * the child's exit state and the port, with up to three attempts per server. Process ids and
 * endpoints are pushed together, so the two vectors stay parallel until stop ends the processes
 * and clears both. If one server cannot be started, those already up are stopped too.
 */
#include "rpc_server_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before the server starts, so the number is not reserved; start copes with
// losing it by trying another. Returns -1 on failure.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = 0;
    int port             = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        socklen_t len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    close(fd);
    return port;
}

bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

pid_t spawn_server(int port) {
    const pid_t parent = getpid();
    pid_t pid          = fork();
    if (pid != 0) {
        return pid;
    }
    // the server dies with the test process, even when the test crashes
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that exits after prctl. If the parent went between
    // fork and prctl, the child has already been reparented and must leave by itself.
    if (getppid() != parent) {
        _exit(1);
    }
    std::string p = std::to_string(port);
    int devnull   = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
    }
    execl(QD_RPC_SERVER_PATH, QD_RPC_SERVER_PATH, "--port", p.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
}

// Stops one server: SIGTERM, up to 2 s, then SIGKILL and reap.
void stop_server(pid_t pid) {
    // start passes -1 for a child it has already reaped. kill(-1) would signal every process this
    // user may signal, so such ids must stop here.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 40; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

bool RpcServers::start(int n, std::string* error) {
    for (int i = 0; i < n; ++i) {
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            int port = free_port();
            if (port <= 0) {
                continue;
            }
            pid_t pid = spawn_server(port);
            if (pid < 0) {
                continue;
            }
            // up to 10 s for the server to listen
            for (int k = 0; k < 200; ++k) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;  // exited (port taken?): try another port
                    break;
                }
                if (can_connect(port)) {
                    // Another process may have taken the port between the probe
                    // and our server's bind: then our child has exited and the
                    // listener answering is not ours.
                    if (waitpid(pid, &status, WNOHANG) == pid) {
                        pid = -1;
                        break;
                    }
                    up = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (up) {
                pids_.push_back(pid);
                endpoints_.push_back("127.0.0.1:" + std::to_string(port));
            } else {
                // Here pid is either a child that ran through 200 polls of 50 ms without accepting
                // a connection, or -1 after an early exit, for which this call does nothing.
                stop_server(pid);
            }
        }
        if (!up) {
            if (error) {
                *error = "rpc server did not start";
            }
            stop();
            return false;
        }
    }
    return true;
}

void RpcServers::stop() {
    for (pid_t pid : pids_) {
        stop_server(pid);
    }
    pids_.clear();
    endpoints_.clear();
}

std::string RpcServers::list() const {
    std::string out;
    for (const auto& e : endpoints_) {
        out += (out.empty() ? "" : ",") + e;
    }
    return out;
}

std::vector<ggml_backend_dev_t> RpcServers::devices() const {
    std::vector<ggml_backend_dev_t> out;
    for (const auto& ep : endpoints_) {
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t d = ggml_backend_dev_get(i);
            if (ggml_backend_dev_description(d) == ep) {
                out.push_back(d);
            }
        }
    }
    return out;
}
