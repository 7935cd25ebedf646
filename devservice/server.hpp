// The connection handling: an HTTPS server on both loopback addresses
// (127.0.0.1, and ::1 where the machine has it) with a thread per connection
// in use, and a stop that does not wait for idle kept-alive connections to
// end on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace velnor::dev {

class Server {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // How long an idle kept-alive connection stays open, and how many
    // requests one connection carries before the server closes it.
    struct KeepAlive {
        std::chrono::seconds idle;
        std::size_t requests;
    };

    // Listens on both loopback addresses before returning (port 0: one free
    // on both); every request of any method goes to handler. Throws
    // std::runtime_error, naming the address, when the port cannot be bound
    // on either (another program holds it there), or when the certificate
    // cannot be used. Sets SIGPIPE to ignored.
    Server(int port, const std::filesystem::path& cert, const std::filesystem::path& key,
           KeepAlive keep_alive, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // The addresses listened on: "127.0.0.1", then "::1" unless the machine has none.
    std::vector<std::string> addresses() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::dev
