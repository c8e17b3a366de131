/*
 * Plays back one fixed byte string to each client that connects, from a single thread that takes
 * connections one after another. The constructor opens the socket, learns its port and waits until
 * the loop runs; the destructor raises a flag the loop checks between connections, joins the
 * thread and then closes the descriptors. The recorded requests are read from other threads while
 * the loop appends to them, so they sit behind the mutex.
 */
#include "testing/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

HttpStub::HttpStub(std::string rawResponse, bool silent)
    : response_(std::move(rawResponse)), silent_(silent) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname then reads back
  // which.
  bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  // Only once the thread has started may the test fork: a thread still starting up holds the
  // allocator's locks, and a child forked then would wait on them for ever.
  serving_.wait(false);
}

HttpStub::~HttpStub() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
  // The loop fills held_ without a lock, so this has to come after the join.
  for (int fd : held_) close(fd);
}

std::vector<std::string> HttpStub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string HttpStub::Response(int status, const std::string& body,
                               const std::string& contentType) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

void HttpStub::Serve() {
  serving_ = true;
  serving_.notify_all();
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle stub takes to notice stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head);
    }
    if (silent_) {
      held_.push_back(fd);  // keep it open and say nothing
      continue;
    }
    for (size_t off = 0; off < response_.size();) {
      // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of a
      // SIGPIPE that would kill the test.
      ssize_t n = send(fd, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  }
}

}  // namespace testutil
