// Preloaded into the broker of a bridged site by scripts/board-broker: every TCP connection the
// broker makes itself, which is its bridge's, is made with TCP_NODELAY. mosquitto sets it only
// on the connections it accepts (set_tcp_nodelay); on the bridge's own, Nagle's algorithm holds
// an answer back until the other broker acknowledges what went before, which it delays by up
// to 40 ms when it has nothing to send back.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using Connect = int (*)(int, const sockaddr*, socklen_t);

bool isTcp(int fd, const sockaddr* address) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return false;
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (isTcp(fd, address)) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return next(fd, address, length);
}
