#include "devservice/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::dev {
namespace {

constexpr std::size_t MAX_CONNECTION_THREADS = 256;
constexpr std::size_t MAX_REQUEST_BODY = 16 * 1024 * 1024;

// httplib, when it stops, waits for every kept-alive connection to end on its
// own, which may take the whole keep-alive time. So the service holds a
// duplicate of each connection's socket and shuts them all down on stop.
// Owning a duplicate also means the socket number cannot be reused under us.
class ConnectionRegistry {
  public:
    struct Slot {
        int fd = -1;
    };
    using Handle = std::list<Slot>::iterator;

    Handle open() {
        std::lock_guard lock(mutex_);
        slots_.emplace_back();
        return std::prev(slots_.end());
    }

    // Called on the connection's own thread while its socket is in use.
    void adopt(Slot& slot, int fd) {
        std::lock_guard lock(mutex_);
        if (slot.fd >= 0 || fd < 0) return;
        slot.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (cut_ && slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }

    // After httplib closed its descriptor; closing ours lets the socket go.
    void close(Handle handle) {
        std::lock_guard lock(mutex_);
        if (handle->fd >= 0) ::close(handle->fd);
        slots_.erase(handle);
    }

    void cut_all() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        for (const Slot& slot : slots_)
            if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }

  private:
    std::mutex mutex_;
    std::list<Slot> slots_;
    bool cut_ = false;
};

thread_local ConnectionRegistry* t_registry = nullptr;
thread_local ConnectionRegistry::Slot* t_slot = nullptr;

void on_tls_info(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) && t_registry && t_slot)
        t_registry->adopt(*t_slot, SSL_get_fd(ssl));
}

// One thread per connection in use, grown on demand up to a bound, so a
// scripted answer that hangs holds only its own connection.
class ConnectionPool final : public httplib::TaskQueue {
  public:
    explicit ConnectionPool(ConnectionRegistry& registry) : registry_(registry) {}
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < MAX_CONNECTION_THREADS)
            threads_.emplace_back([this] { work(); });
        ready_.notify_one();
    }

    // Queued connections are still served (and so closed) before the workers end.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            const ConnectionRegistry::Handle slot = registry_.open();
            t_registry = &registry_;
            t_slot = &*slot;
            job();
            t_slot = nullptr;
            registry_.close(slot);
        }
    }

    ConnectionRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool tls_setup(SSL_CTX& ctx, const std::filesystem::path& cert, const std::filesystem::path& key) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_info_callback(&ctx, on_tls_info);
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
}

// Everything but the socket: the same for every address the service listens on.
void configure(httplib::SSLServer& server, Server::KeepAlive keep_alive,
               const Server::Handler& handler) {
    // Answers go out as several TLS records; Nagle would hold each later one
    // for the client's delayed ACK (about 40 ms per exchange).
    server.set_tcp_nodelay(true);
    // httplib's default adds SO_REUSEPORT, which would let a second service
    // share the port silently instead of failing to start.
    server.set_socket_options([](int fd) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(keep_alive.requests);
    server.set_keep_alive_timeout(keep_alive.idle.count());
    server.set_payload_max_length(MAX_REQUEST_BODY);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(nlohmann::json({{"error", what}})
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            "application/json");
        });
    const std::string any = ".*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
}

// Why an address could not be bound.
struct BindError : std::runtime_error {
    enum class Kind { Taken, NoSuchAddress, Other };
    BindError(Kind why, const std::string& text) : std::runtime_error(text), kind(why) {}
    Kind kind;
};

// An address as it is written with a port after it.
std::string with_port(const std::string& address, int port) {
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return host + ":" + std::to_string(port);
}

// What stands in the way of listening on address:port, asked of the system
// after httplib could not bind it (httplib keeps the reason to itself).
BindError why_not_bound(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const std::string where = "cannot listen on " + with_port(address, port);
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        return {error == EAFNOSUPPORT ? BindError::Kind::NoSuchAddress : BindError::Kind::Other,
                where + ": " + std::strerror(error)};
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
        length = sizeof in4;
    }
    // A socket that is bound but not listening lets a bind through and
    // fails the listen, as it failed httplib's.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 &&
                      ::listen(fd, 1) == 0;
    const int error = errno;
    ::close(fd);
    if (free) return {BindError::Kind::Other, where + " (the port was taken meanwhile?)"};
    switch (error) {
        case EADDRINUSE:
            return {BindError::Kind::Taken, where + ": another program holds the port there"};
        case EADDRNOTAVAIL:
            return {BindError::Kind::NoSuchAddress,
                    where + ": this machine has no such address (" + std::strerror(error) + ")"};
        default:
            return {BindError::Kind::Other, where + ": " + std::strerror(error)};
    }
}

// One listening socket and the thread that accepts on it. Listening before
// the constructor returns; the destructor waits for the thread, so stop()
// and the end of every connection must have come first.
class Listener {
  public:
    Listener(std::unique_ptr<httplib::SSLServer> server, ConnectionRegistry& connections,
             const std::string& address, int port)
        : server_(std::move(server)), address_(address) {
        // httplib makes the task queue once it is running; from then on stop() works.
        server_->new_task_queue = [this, &connections] {
            {
                std::lock_guard lock(mutex_);
                listening_ = true;
            }
            changed_.notify_all();
            return new ConnectionPool(connections);
        };
        port_ = port == 0 ? server_->bind_to_any_port(address) : port;
        if (port_ <= 0 || (port != 0 && !server_->bind_to_port(address, port)))
            throw why_not_bound(address, port);

        thread_ = std::thread([this] {
            server_->listen_after_bind();
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
            }
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return listening_ || ended_; });
        if (!listening_) {
            lock.unlock();
            thread_.join();
            throw std::runtime_error("the server on " + with_port(address, port_) +
                                     " did not start");
        }
    }

    ~Listener() {
        server_->stop();
        thread_.join();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void stop() { server_->stop(); }
    int port() const { return port_; }
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::string address_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool listening_ = false;
    bool ended_ = false;
};

// Both loopback addresses: clients that resolve "localhost" try ::1 first,
// and whoever held [::1]:port would get them. A machine without ::1 has
// 127.0.0.1 alone.
constexpr const char* IPV4_LOOPBACK = "127.0.0.1";
constexpr const char* IPV6_LOOPBACK = "::1";
// A free port on 127.0.0.1 may be another program's on ::1; so many picks
// are tried before giving up.
constexpr int FREE_PORT_ATTEMPTS = 16;

}  // namespace

struct Server::Impl {
    ConnectionRegistry connections;
    // Every listener shares the registry, so it dies after them.
    std::vector<std::unique_ptr<Listener>> listeners;

    ~Impl() { close(); }

    void close() {
        for (auto& listener : listeners) listener->stop();
        connections.cut_all();
        listeners.clear();
    }
};

Server::Server(int port, const std::filesystem::path& cert, const std::filesystem::path& key,
               KeepAlive keep_alive, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    if (port < 0 || port > 65535)
        throw std::invalid_argument("port out of range: " + std::to_string(port));
    std::signal(SIGPIPE, SIG_IGN);

    const auto make_server = [&] {
        auto server = std::make_unique<httplib::SSLServer>(
            [&](SSL_CTX& ctx) { return tls_setup(ctx, cert, key); });
        if (!server->is_valid())
            throw std::runtime_error("cannot use certificate " + cert.string() + " and key " +
                                     key.string() + ": " + openssl_error());
        configure(*server, keep_alive, handler);
        return server;
    };

    for (int attempt = 1;; ++attempt) {
        try {
            impl_->listeners.push_back(
                std::make_unique<Listener>(make_server(), impl_->connections, IPV4_LOOPBACK, port));
            const int bound = impl_->listeners.front()->port();
            try {
                impl_->listeners.push_back(std::make_unique<Listener>(
                    make_server(), impl_->connections, IPV6_LOOPBACK, bound));
            } catch (const BindError& error) {
                if (error.kind != BindError::Kind::NoSuchAddress) throw;
            }
            return;
        } catch (const BindError& error) {
            impl_->close();
            if (port != 0 || error.kind != BindError::Kind::Taken || attempt == FREE_PORT_ATTEMPTS)
                throw std::runtime_error(error.what());
        }
    }
}

Server::~Server() = default;

int Server::port() const {
    return impl_->listeners.front()->port();
}

std::vector<std::string> Server::addresses() const {
    std::vector<std::string> list;
    for (const auto& listener : impl_->listeners) list.push_back(listener->address());
    return list;
}

}  // namespace velnor::dev
