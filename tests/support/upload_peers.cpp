#include "support/upload_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

#include "support/run_program.h"
#include "support/test_env.h"

namespace corvanta_test {

using nlohmann::json;

// ---- certificates ----------------------------------------------------------

bool makeTestPki(const TempDir& dir, TestPki& pki, std::string& error) {
    auto at = [&](const char* name) { return dir.path() / name; };
    writeFile(at("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    auto caSteps = [&](const std::string& prefix, const std::string& name) {
        const std::string ca = (at((prefix + "ca.pem").c_str())).string();
        const std::string caKey = (at((prefix + "ca.key").c_str())).string();
        const std::string key = (at((prefix + "server.key").c_str())).string();
        const std::string csr = (at((prefix + "server.csr").c_str())).string();
        const std::string cert = (at((prefix + "server.pem").c_str())).string();
        return std::vector<std::vector<std::string>>{
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
             "-out", ca, "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "2", "-extfile",
             at("ext.cnf").string(), "-out", cert},
        };
    };
    for (const auto& [prefix, name] : {std::pair<std::string, std::string>{"", "Corvanta Upload Test CA"},
                                       {"other-", "Some Other CA"}}) {
        for (const auto& args : caSteps(prefix, name)) {
            const Run run = run_program("openssl", args, dir);
            if (run.exit_code != 0) {
                error = "openssl " + args[0] + " failed: " + run.err;
                return false;
            }
        }
    }
    pki.caPem = at("ca.pem");
    pki.serverPem = at("server.pem");
    pki.serverKey = at("server.key");
    pki.otherCaPem = at("other-ca.pem");
    pki.otherServerPem = at("other-server.pem");
    pki.otherServerKey = at("other-server.key");
    return true;
}

// ---- small helpers ---------------------------------------------------------

namespace {

std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

std::string percentEncode(const std::string& s, bool keepSlash) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    std::stringstream ss(query);
    std::string item;
    while (std::getline(ss, item, '&')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            out[percentDecode(item)] = "";
        } else {
            out[percentDecode(item.substr(0, eq))] = percentDecode(item.substr(eq + 1));
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// One TLS connection of the object store; every call fails once the peer or
// the store has shut the socket.
struct Tls {
    SSL* ssl = nullptr;
    int fd = -1;
    bool readSome(std::string& buf, size_t max) {
        std::string chunk(max, '\0');
        const int n = SSL_read(ssl, chunk.data(), static_cast<int>(max));
        if (n <= 0) return false;
        buf.append(chunk.data(), static_cast<size_t>(n));
        return true;
    }
    bool writeAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

}  // namespace

// ---- object store ----------------------------------------------------------

ObjectStore::ObjectStore(const std::filesystem::path& certPem, const std::filesystem::path& keyPem,
                         Retention retention)
    : retention_(retention) {
    // A peer that hangs up must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certPem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx) SSL_CTX_free(ctx);
        return;
    }
    ctx_ = ctx;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ObjectStore::~ObjectStore() {
    stopping_ = true;
    if (wakePipe_[1] >= 0) {
        const char c = 'x';
        (void)!::write(wakePipe_[1], &c, 1);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : connectionThreads_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
    }
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void ObjectStore::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        openFds_.insert(fd);
        connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

std::string ObjectStore::sign(const std::string& text) const { return sha256Hex(secret_ + "\n" + text); }

std::string ObjectStore::presignPut(const std::string& key, const std::string& contentType, int expiresIn) {
    const std::string path = "/bucket/" + percentEncode(key, true);
    const std::string expires = std::to_string(unixNow() + expiresIn);
    const std::string signature = sign("PUT\n" + path + "\n" + contentType + "\n" + expires);
    return "https://127.0.0.1:" + std::to_string(port_) + path + "?X-Content-Type=" + percentEncode(contentType, false) +
           "&X-Expires=" + expires + "&X-Signature=" + signature;
}

std::string ObjectStore::presignPart(const std::string& key, const std::string& uploadId, int part, int expiresIn) {
    const std::string path = "/bucket/" + percentEncode(key, true);
    const std::string expires = std::to_string(unixNow() + expiresIn);
    const std::string signature =
        sign("PUT\n" + path + "\n" + uploadId + "\n" + std::to_string(part) + "\n" + expires);
    return "https://127.0.0.1:" + std::to_string(port_) + path + "?partNumber=" + std::to_string(part) +
           "&uploadId=" + percentEncode(uploadId, false) + "&X-Expires=" + expires + "&X-Signature=" + signature;
}

std::string ObjectStore::createUpload(const std::string& key, const std::string& contentType) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "upload-" + std::to_string(nextUploadId_++) + "-" + sha256Hex(key).substr(0, 12);
    uploads_[id] = Upload{key, contentType, {}, {}};
    return id;
}

bool ObjectStore::complete(const std::string& uploadId, const std::vector<std::pair<int, std::string>>& parts,
                           std::string& etag, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) {
        error = "NoSuchUpload";
        return false;
    }
    Object object;
    object.contentType = it->second.contentType;
    int previous = 0;
    for (const auto& [number, partEtag] : parts) {
        const auto part = it->second.parts.find(number);
        if (number <= previous) {
            error = "InvalidPartOrder";
            return false;
        }
        if (part == it->second.parts.end() || part->second.first != partEtag) {
            error = "InvalidPart " + std::to_string(number);
            return false;
        }
        previous = number;
        object.body += part->second.second;
        object.size += it->second.partSizes[number];
        object.partNumbers.push_back(number);
    }
    object.etag = "\"" + sha256Hex(uploadId).substr(0, 32) + "-" + std::to_string(parts.size()) + "\"";
    etag = object.etag;
    objects_[it->second.key] = std::move(object);
    uploads_.erase(it);
    return true;
}

bool ObjectStore::abort(const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uploads_.erase(uploadId) == 0) return false;
    aborted_.insert(uploadId);
    return true;
}

void ObjectStore::script(StoreFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault.kind == StoreFault::Kind::Hold) released_ = false;  // a new hold waits for its own release
    faults_.push_back(fault);
}

std::optional<StoreFault> ObjectStore::takeFault(int part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->part == 0 || it->part == part) {
            StoreFault f = *it;
            faults_.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

void ObjectStore::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

bool ObjectStore::waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
}

std::vector<ObjectStore::Put> ObjectStore::puts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return puts_;
}

std::optional<ObjectStore::Object> ObjectStore::object(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ObjectStore::objectKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, object] : objects_) keys.push_back(key);
    return keys;
}

std::set<std::string> ObjectStore::openUploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, upload] : uploads_) ids.insert(id);
    return ids;
}

std::set<std::string> ObjectStore::abortedUploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

void ObjectStore::serveConnection(int fd) {
    Tls tls;
    tls.fd = fd;
    tls.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(tls.ssl, fd);
    auto finish = [&] {
        SSL_free(tls.ssl);
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(fd);
        ::close(fd);
    };
    if (SSL_accept(tls.ssl) <= 0) {
        finish();
        return;
    }
    ++connections_;
    std::string buf;
    while (!stopping_) {
        size_t headerEnd;
        while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!tls.readSome(buf, 16384)) {
                finish();
                return;
            }
        }
        std::istringstream head(buf.substr(0, headerEnd));
        buf.erase(0, headerEnd + 4);
        std::string line, method, target, version;
        std::getline(head, line);
        std::istringstream(line) >> method >> target >> version;
        std::map<std::string, std::string> headers;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            headers[lower(line.substr(0, colon))] = value;
        }

        Put put;
        const auto q = target.find('?');
        put.path = target.substr(0, q);
        const auto params = parseQuery(q == std::string::npos ? "" : target.substr(q + 1));
        put.key = percentDecode(put.path.rfind("/bucket/", 0) == 0 ? put.path.substr(8) : put.path);
        put.contentType = headers.count("content-type") ? headers["content-type"] : "";
        const bool hasLength = headers.count("content-length") > 0;
        put.contentLength = hasLength ? std::stoull(headers["content-length"]) : 0;
        const bool isPart = params.count("uploadId") > 0;
        if (isPart) {
            put.uploadId = params.at("uploadId");
            put.part = params.count("partNumber") ? std::atoi(params.at("partNumber").c_str()) : 0;
        }

        // The checks a presigned PUT must pass.
        int status = 200;
        auto get = [&](const char* name) { return params.count(name) ? params.at(name) : std::string(); };
        const std::string expires = get("X-Expires");
        const std::string signedText =
            isPart ? "PUT\n" + put.path + "\n" + put.uploadId + "\n" + get("partNumber") + "\n" + expires
                   : "PUT\n" + put.path + "\n" + get("X-Content-Type") + "\n" + expires;
        if (method != "PUT") {
            status = 405;
            put.rejection = "method";
        } else if (!hasLength || headers.count("transfer-encoding")) {
            status = 411;
            put.rejection = "length";
        } else if (get("X-Signature") != sign(signedText)) {
            status = 403;
            put.rejection = "signature";
        } else if (expires.empty() || std::stoll(expires) < unixNow()) {
            status = 403;
            put.rejection = "expired";
        } else if (!isPart && put.contentType != get("X-Content-Type")) {
            status = 403;
            put.rejection = "content_type";
        } else if (isPart) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!uploads_.count(put.uploadId)) {
                status = 404;
                put.rejection = "no_such_upload";
            }
        }
        StoreFault fault;
        bool faulted = false;
        if (status == 200) {
            if (auto taken = takeFault(put.part)) {
                fault = *taken;
                faulted = true;
            }
        }
        using Kind = StoreFault::Kind;

        // The body, streamed: at most one read buffer is held.
        std::string body;
        const bool keep = retention_ == Retention::Bytes && status == 200;
        uint64_t received = 0;
        auto consume = [&](std::string& data) {
            const uint64_t take = std::min<uint64_t>(data.size(), put.contentLength - received);
            if (keep) body.append(data, 0, take);
            received += take;
            bodyBytes_ += take;
            data.erase(0, take);
        };
        auto readUpTo = [&](uint64_t limit) {
            consume(buf);
            while (received < limit) {
                std::string chunk;
                if (!tls.readSome(chunk, static_cast<size_t>(std::min<uint64_t>(limit - received, 262144)))) {
                    return false;
                }
                consume(chunk);
            }
            return true;
        };
        auto record = [&] {
            put.received = received;
            std::lock_guard<std::mutex> lock(mutex_);
            puts_.push_back(put);
        };

        if (faulted && (fault.kind == Kind::Drop || fault.kind == Kind::Stall || fault.kind == Kind::Hold)) {
            const bool reached = readUpTo(std::min(fault.afterBytes, put.contentLength));
            if (!reached || fault.kind == Kind::Drop) {
                record();
                ::shutdown(fd, SHUT_RDWR);
                finish();
                return;
            }
            if (fault.kind == Kind::Stall) {
                // Neither read nor answer; wait for the client to give up.
                while (!stopping_) {
                    pollfd p{fd, POLLRDHUP, 0};
                    if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
                }
                record();
                finish();
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_ || stopping_.load(); });
            --held_;
        }
        if (!readUpTo(put.contentLength)) {
            record();
            finish();
            return;
        }

        std::string etag = "\"" + sha256Hex(body + std::to_string(received)).substr(0, 32) + "\"";
        if (faulted && fault.kind == Kind::Status) status = fault.status;
        if (status == 200) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (isPart) {
                auto& upload = uploads_[put.uploadId];
                upload.parts[put.part] = {etag, keep ? body : std::string()};
                upload.partSizes[put.part] = received;
            } else {
                Object object;
                object.contentType = put.contentType;
                object.size = received;
                object.body = keep ? body : std::string();
                object.etag = etag;
                objects_[put.key] = std::move(object);
            }
        }
        put.status = status;
        record();

        const std::string responseBody =
            status == 200 ? std::string() : "<Error><Code>" + (put.rejection.empty() ? "Scripted" : put.rejection) + "</Code></Error>";
        std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        if (status == 200 && !(faulted && fault.kind == Kind::NoEtag)) response += "ETag: " + etag + "\r\n";
        const bool close = lower(headers["connection"]) == "close";
        response += "Content-Length: " + std::to_string(responseBody.size()) + "\r\n";
        response += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        response += responseBody;
        if (!tls.writeAll(response) || close) break;
    }
    SSL_shutdown(tls.ssl);
    finish();
}

// ---- cloud API -------------------------------------------------------------

CloudApi::CloudApi(const std::filesystem::path& certPem, const std::filesystem::path& keyPem, ObjectStore* store)
    : server_(std::make_unique<httplib::SSLServer>(certPem.c_str(), keyPem.c_str())), store_(store) {
    auto route = [this](const char* operation, std::function<Reply(const json&)> normal) {
        server_->Post(std::string("/v1") + operation,
                      [this, operation = std::string(operation), normal](const httplib::Request& req,
                                                                         httplib::Response& res) {
                          Request r{req.path, req.get_header_value("Authorization"), req.get_header_value("Accept"),
                                    req.get_header_value("Content-Type"), json::parse(req.body, nullptr, false)};
                          if (r.body.is_discarded()) r.body = nullptr;
                          Reply reply;
                          {
                              std::lock_guard<std::mutex> lock(mutex_);
                              requests_.push_back(r);
                          }
                          std::optional<Reply> scripted;
                          std::string token;
                          {
                              std::unique_lock<std::mutex> lock(mutex_);
                              auto& holds = holds_[operation];
                              if (holds > 0) {
                                  --holds;
                                  ++held_;
                                  cv_.notify_all();
                                  const uint64_t generation = releases_;
                                  cv_.wait(lock, [&] { return releases_ != generation || stopping_; });
                                  --held_;
                                  cv_.notify_all();
                              }
                              token = token_;
                              auto& queue = scripted_[operation];
                              if (!queue.empty()) {
                                  scripted = queue.front();
                                  queue.pop_front();
                              }
                          }
                          if (scripted) {
                              reply = *scripted;
                          } else if (r.authorization != "Bearer " + token) {
                              reply = {401, json{{"error", "Invalid token"}, {"code", "AUTH_FAILED"}}.dump()};
                          } else if (!r.body.is_object()) {
                              reply = {400, json{{"error", "Body is not an object"}, {"code", "BAD_REQUEST"}}.dump()};
                          } else {
                              reply = normal(r.body);
                          }
                          res.status = reply.status;
                          res.set_content(reply.body, "application/json");
                      });
    };
    auto storeOr503 = [this]() -> ObjectStore* {
        std::lock_guard<std::mutex> lock(mutex_);
        return store_;
    };
    route("/auth/presigned-url", [this, storeOr503](const json& body) -> Reply {
        ObjectStore* store = storeOr503();
        const std::string key = body.value("s3_key", std::string());
        const std::string type = body.value("content_type", std::string());
        std::string user;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            user = userId_;
        }
        return {200, json{{"presigned_url", store->presignPut(key, type)},
                          {"user_id", user},
                          {"s3_bucket", "bucket"},
                          {"s3_region", "local"},
                          {"expires_in", 900}}
                         .dump()};
    });
    route("/auth/multipart/create", [storeOr503](const json& body) -> Reply {
        const std::string key = body.value("s3_key", std::string());
        const std::string id = storeOr503()->createUpload(key, body.value("content_type", std::string()));
        return {200, json{{"upload_id", id}, {"s3_key", key}}.dump()};
    });
    route("/auth/multipart/part-url", [storeOr503](const json& body) -> Reply {
        const int part = body.value("part_number", 0);
        const std::string url =
            storeOr503()->presignPart(body.value("s3_key", std::string()), body.value("upload_id", std::string()), part);
        return {200, json{{"presigned_url", url}, {"part_number", part}, {"expires_in", 900}}.dump()};
    });
    route("/auth/multipart/complete", [storeOr503](const json& body) -> Reply {
        std::vector<std::pair<int, std::string>> parts;
        for (const auto& p : body.value("parts", json::array())) {
            parts.emplace_back(p.value("PartNumber", 0), p.value("ETag", std::string()));
        }
        std::string etag, error;
        if (!storeOr503()->complete(body.value("upload_id", std::string()), parts, etag, error)) {
            return {400, json{{"error", error}, {"code", "INVALID_PART"}}.dump()};
        }
        return {200, json{{"s3_key", body.value("s3_key", std::string())}, {"etag", etag}}.dump()};
    });
    route("/auth/multipart/abort", [storeOr503](const json& body) -> Reply {
        if (!storeOr503()->abort(body.value("upload_id", std::string()))) {
            return {404, json{{"error", "NoSuchUpload"}, {"code", "NO_SUCH_UPLOAD"}}.dump()};
        }
        return {200, "{}"};
    });
    route("/auth/session-started", [](const json&) -> Reply { return {200, "{}"}; });
    route("/auth/session-ended", [](const json&) -> Reply { return {200, "{}"}; });

    // Answers leave in one go, as a real API's would, not held back by Nagle
    // behind the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudApi::~CloudApi() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
}

void CloudApi::hold(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holds_[operation];
}

void CloudApi::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++releases_;
    cv_.notify_all();
    // Gone on before the caller arms another hold.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return held_ == 0; });
}

bool CloudApi::waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
}

// ---- silent peer -------------------------------------------------------------

SilentPeer::SilentPeer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    fd_ = fd;
}

bool SilentPeer::waitConnected(std::chrono::milliseconds limit) const {
    // A listening socket reads as readable once a connection is queued.
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

SilentPeer::~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string CloudApi::endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void CloudApi::setStore(ObjectStore* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
}

void CloudApi::setExpectedToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
}

void CloudApi::setUserId(const std::string& userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    userId_ = userId;
}

void CloudApi::script(const std::string& operation, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_[operation].push_back(std::move(reply));
}

std::vector<CloudApi::Request> CloudApi::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<CloudApi::Request> CloudApi::requestsTo(const std::string& operation) const {
    std::vector<Request> out;
    for (auto& r : requests()) {
        if (r.path == "/v1" + operation) out.push_back(r);
    }
    return out;
}

}  // namespace corvanta_test
