#include "devservice/server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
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

}  // namespace

struct Server::Impl {
    int port = 0;
    ConnectionRegistry connections;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = false;
    bool listener_ended = false;
};

Server::Server(int port, const std::filesystem::path& cert, const std::filesystem::path& key,
               KeepAlive keep_alive, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    if (port < 0 || port > 65535)
        throw std::invalid_argument("port out of range: " + std::to_string(port));
    Impl& self = *impl_;

    std::signal(SIGPIPE, SIG_IGN);
    self.server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return tls_setup(ctx, cert, key); });
    if (!self.server->is_valid())
        throw std::runtime_error("cannot use certificate " + cert.string() + " and key " +
                                 key.string() + ": " + openssl_error());

    // httplib makes the task queue once it is running; from then on stop() works.
    self.server->new_task_queue = [&self] {
        {
            std::lock_guard lock(self.mutex);
            self.listening = true;
        }
        self.changed.notify_all();
        return new ConnectionPool(self.connections);
    };
    // Answers go out as several TLS records; Nagle would hold each later one
    // for the client's delayed ACK (about 40 ms per exchange).
    self.server->set_tcp_nodelay(true);
    // httplib's default adds SO_REUSEPORT, which would let a second service
    // share the port silently instead of failing to start.
    self.server->set_socket_options([](int fd) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    self.server->set_keep_alive_max_count(keep_alive.requests);
    self.server->set_keep_alive_timeout(keep_alive.idle.count());
    self.server->set_payload_max_length(MAX_REQUEST_BODY);
    self.server->set_exception_handler(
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
    self.server->Get(any, handler);
    self.server->Post(any, handler);
    self.server->Put(any, handler);
    self.server->Patch(any, handler);
    self.server->Delete(any, handler);
    self.server->Options(any, handler);

    if (port == 0) {
        self.port = self.server->bind_to_any_port("127.0.0.1");
        if (self.port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    } else {
        self.port = port;
        if (!self.server->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                     " (is the port taken?)");
    }

    self.listener = std::thread([&self] {
        self.server->listen_after_bind();
        {
            std::lock_guard lock(self.mutex);
            self.listener_ended = true;
        }
        self.changed.notify_all();
    });
    std::unique_lock lock(self.mutex);
    self.changed.wait(lock, [&self] { return self.listening || self.listener_ended; });
    if (!self.listening) {
        lock.unlock();
        self.listener.join();
        throw std::runtime_error("the server did not start");
    }
}

Server::~Server() {
    impl_->server->stop();
    impl_->connections.cut_all();
    impl_->listener.join();
}

int Server::port() const {
    return impl_->port;
}

}  // namespace velnor::dev
