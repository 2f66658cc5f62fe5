// Both ends of the capture tests' snapshot connection, run inside the test's network
// namespaces by run_capture.sh:
//
//   capture_peer server PORT CONTRACTS ARBI_EVERY CYCLES MSS SENT_FILE
//       listens on PORT (MSS 0: the route's), prints "ready", sends the stream to the
//       first client, half-closes, waits for the client's close, writes what it sent.
//   capture_peer client ADDRESS PORT RCVBUF RECEIVED_FILE
//       connects (RCVBUF 0: the kernel's default), reads until the server closes,
//       writes what it received.
//
// Exit status 0 on success; a message on standard error otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_stream.h"

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "capture_peer: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

int Server(uint16_t port, const gfex_capture::StreamShape& shape, int mss, const char* sentPath) {
    const std::vector<uint8_t> stream = gfex_capture::StreamBytes(shape);
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) {
        return Fail("socket");
    }
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Set on the listening socket, the accepted one inherits it: every data segment
    // carries at most MSS bytes minus the options, so the stream is cut fine.
    if (mss > 0 && setsockopt(ls, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) != 0) {
        return Fail("TCP_MAXSEG");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return Fail("bind");
    }
    if (listen(ls, 1) != 0) {
        return Fail("listen");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int s = accept(ls, nullptr, nullptr);
    if (s < 0) {
        return Fail("accept");
    }
    close(ls);
    size_t done = 0;
    while (done < stream.size()) {
        const ssize_t n = send(s, stream.data() + done, stream.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("send");
        }
        done += static_cast<size_t>(n);
    }
    shutdown(s, SHUT_WR);
    char sink[256];
    while (recv(s, sink, sizeof(sink), 0) > 0) {
    }
    close(s);
    return WriteFile(sentPath, stream) ? 0 : Fail("write sent file");
}

int Client(const char* address, uint16_t port, int rcvbuf, const char* receivedPath) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "capture_peer: bad address %s\n", address);
        return 1;
    }
    int s = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) {
            return Fail("socket");
        }
        // Before connect, so that the window offered in the handshake is already small:
        // the sender then keeps few segments in flight and a loss parks few behind it.
        if (rcvbuf > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
            return Fail("SO_RCVBUF");
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            break;
        }
        close(s);
        s = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (s < 0) {
        return Fail("connect");
    }
    std::vector<uint8_t> received;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail("recv");
        }
        if (n == 0) {
            break;
        }
        received.insert(received.end(), buf, buf + n);
    }
    close(s);
    return WriteFile(receivedPath, received) ? 0 : Fail("write received file");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 8) {
        gfex_capture::StreamShape shape;
        shape.contracts = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        shape.arbiEvery = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
        shape.cycles = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
        return Server(static_cast<uint16_t>(std::atoi(argv[2])), shape, std::atoi(argv[6]), argv[7]);
    }
    if (mode == "client" && argc == 6) {
        return Client(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), argv[5]);
    }
    std::fprintf(stderr,
                 "usage: capture_peer server PORT CONTRACTS ARBI_EVERY CYCLES MSS SENT_FILE\n"
                 "       capture_peer client ADDRESS PORT RCVBUF RECEIVED_FILE\n");
    return 2;
}
